#include "libVariantText.h"

#include <cstdio>

#include "datetime.h"
#include "formatsettings.h"

const std::array<const char*, 22> SPsVarDataTypes = {
    "Default",  "Null",    "Smallint", "Integer",   "Single",    "Double",  "Currency", "Date",
    "OleStr",   "Dispatch", "Error",   "Boolean",   "Variant",   "Unknown", "Decimal",  "Undefined",
    "Shortint", "Byte",    "Word",     "LongWord",  "Int64",     "Unsupported"};

namespace {

std::string DateText(rtl::TDateTime d) {
  // The pattern is en-US; separators and the before/after-noon texts are the user's.
  const rtl::TFormatSettings& us = rtl::EnUSFormatSettings();
  std::string pattern = us.ShortDateFormat + " " + us.LongTimeFormat + ".zzz";
  return rtl::FormatDateTime(pattern, d, rtl::GetFormatSettings());
}

// The run time's standard text; a payload it cannot render (a record, or a
// dispatch code without object) gives its type name in parentheses rather than
// failing the log call.
std::string StandardText(const rtl::Variant& v) {
  try {
    return v.ToString();
  } catch (const rtl::EVariantError&) {
    return "(" + rtl::VarTypeName(v.VarType()) + ")";
  }
}

// Indexes run in 64 bits so that a high bound of INT32_MAX ends the loop.
std::string ItemsOfRow(const rtl::Variant& v, std::int32_t row, const rtl::VarArrayBound& cols, char delim) {
  std::string text;
  for (std::int64_t j = cols.Low; j <= cols.High; ++j) {
    text += VariantToStr(v.At({row, static_cast<std::int32_t>(j)}), false);
    text += delim;
  }
  // Drops the delimiter after the last item; the test covers a range that held no item, where
  // pop_back on an empty string would be undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

}  // namespace

std::string VariantToStr(const rtl::Variant& V, bool IncludeType) {
  std::string text;
  if (V.IsArray()) {
    text = VarArrayToStr(V, '\0', '\r');
  } else {
    switch (V.BaseType()) {
      case rtl::varEmpty: text = "#EMPTY"; break;
      case rtl::varNull: text = "#NULL"; break;
      case rtl::varDate: text = DateText(V.ToDate()); break;
      case rtl::varError: {
        char buf[32];
        // %X needs an unsigned value, so a negative code prints as its two's-complement digits: -1
        // gives "Error($FFFFFFFF)", while 5 gives "Error($5)" without padding.
        std::snprintf(buf, sizeof buf, "Error($%X)", static_cast<unsigned>(V.ErrorCode()));
        text = buf;
        break;
      }
      default: text = StandardText(V); break;
    }
  }
  if (IncludeType) text = text + "{" + VarTypeToString(V.VarType()) + "}";
  return text;
}

std::string VarArrayToStr(const rtl::Variant& v, char Delimiter, char LineDelimiter) {
  if (!v.IsArray()) return StandardText(v);
  const char listSep = rtl::EnUSFormatSettings().ListSeparator;
  if (Delimiter == '\0') Delimiter = listSep;
  if (LineDelimiter == '\0') LineDelimiter = listSep;
  std::string text;
  const int dims = v.DimCount();
  if (dims == 1) {
    const rtl::VarArrayBound b = v.Bound(1);
    for (std::int64_t i = b.Low; i <= b.High; ++i) {
      text += VariantToStr(v.At({static_cast<std::int32_t>(i)}), false);
      text += Delimiter;
    }
    if (!text.empty()) text.pop_back();
  } else if (dims == 2) {
    const rtl::VarArrayBound rows = v.Bound(1);
    const rtl::VarArrayBound cols = v.Bound(2);
    if (rows.Count() > 0 && cols.Count() > 0) {
      for (std::int64_t i = rows.Low; i <= rows.High; ++i) {
        // Appended piece by piece: "[" + a temporary makes g++ 12 warn (-Wrestrict) at -O2
        // about an overlap that cannot happen.
        text += LineDelimiter;
        text += '[';
        text += ItemsOfRow(v, static_cast<std::int32_t>(i), cols, Delimiter);
        text += ']';
      }
    }
  } else {
    text = "Array Dim=" + std::to_string(dims);
  }
  return "[" + text + "]";
}

std::string VarTypeToString(std::uint16_t varType) {
  std::string text;
  // Compares the whole code, so a string code that also carries the array or reference flag goes
  // by the table, where 0x100 maps to index 8, "OleStr".
  if (varType == rtl::varString) {
    text = "string";
  } else {
    int index = VarTypeToPsVarDataType(varType);
    // Index 21 prints the number without its flag bits, so 0x101 reads "257" and the table's last
    // name is not used here.
    text = index == 21 ? std::to_string(varType & 0xFFF) : SPsVarDataTypes[static_cast<std::size_t>(index)];
  }
  if (varType & rtl::varArray) text = "Array of " + text;
  if (varType & rtl::varByRef) text = text + " (Reference)";
  return text;
}

int VarTypeToPsVarDataType(std::uint16_t Value) {
  const unsigned code = Value & 0xFFF;
  if (code <= 20) return Value & 0xFF;
  if (code == 0x100) return 8;
  return 21;
}
