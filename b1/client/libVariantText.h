// Variant text: the value text of the logging facade's named values.
// Plain functions without state.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "variant.h"

// Type names indexed by VarTypeToPsVarDataType; index 21 stands for every code
// outside the table.
extern const std::array<const char*, 22> SPsVarDataTypes;

// Readable text of a variant: arrays by VarArrayToStr(V, #0, #13), "#EMPTY", "#NULL",
// dates as en-US short date + long time + ".zzz" (separators and AM/PM texts from
// the process-wide format settings), "Error($XXXX)", otherwise the run time's
// standard text. With IncludeType the text is followed by "{" + VarTypeToString of
// the full type code + "}".
std::string VariantToStr(const rtl::Variant& V, bool IncludeType);

// Text of a variant array: "[a,b,c]", rows of two dimensions each preceded by
// LineDelimiter ("[\r[1,2]\r[3,4]]"), "[Array Dim=n]" for more than two. A delimiter
// of '\0' stands for the en-US list separator. A value that is no array gives the
// standard text.
std::string VarArrayToStr(const rtl::Variant& v, char Delimiter, char LineDelimiter);

// Name of a type code: "string" for 0x100, a table name, or the decimal code of a
// code outside the table; then "Array of %s" and "%s (Reference)" for the flags.
std::string VarTypeToString(std::uint16_t varType);

// Index into SPsVarDataTypes: (Value & 0xFFF) 0..20 gives Value & 0xFF, 0x100 gives
// 8, anything else 21.
int VarTypeToPsVarDataType(std::uint16_t Value);
