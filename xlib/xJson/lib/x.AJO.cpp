// x.AJO: annotated JSON (see x.AJO.h).
#include "x.AJO.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "datetime.h"
#include "strutils.h"
#include "variant.h"

namespace {

// Copies all characters except double quotes, wherever they stand, so a name compared after this
// call matches with or without quotes around it.
std::string RemoveQuotes(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '"') out += c;
  return out;
}

// Removes the first occurrence of what from s, when there is one.
void RemoveFirst(std::string& s, std::string_view what) {
  // An empty search text would be found at position 0 and erase nothing, so the early return
  // changes no result.
  if (what.empty()) return;
  const std::size_t at = s.find(what);
  if (at != std::string::npos) s.erase(at, what.size());
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsHex accepted. Anything else falls through to the last line and gives
// a meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

[[noreturn]] void InvalidEscape(std::size_t p) {
  // The text takes 27 characters and a 64-bit position at most 20 digits, so 64 bytes hold the
  // message with its closing zero.
  char buf[64];
  std::snprintf(buf, sizeof buf, "Invalid escape at position %zu", p);
  throw EAJOError(buf);
}

// UTF-16 code units of the UTF-8 sequence that starts with byte c (continuation bytes
// count nothing, four-byte sequences two).
std::size_t Units(unsigned char c) {
  if ((c & 0xC0) == 0x80) return 0;
  return c >= 0xF0 ? 2 : 1;
}

std::size_t U16Len(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += Units(c);
  return n;
}

// A member name that annotates another member: "$" first and a "-" in it.
bool IsAnnotation(const std::string& s) { return !s.empty() && s[0] == '$' && s.find('-') != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------- TAJStringOptions

RTL_CLASS(TAJStringOptions, rtl::TObject, rtl::creatable)
  .prop("RemoveEsc", &TAJStringOptions::RemoveEsc)
  .prop("RemoveQuotes", &TAJStringOptions::RemoveQuotes)
  .prop("RemoveCommas", &TAJStringOptions::RemoveCommas)
  .prop("indent", &TAJStringOptions::indent)
  .field("FEscChars", &TAJStringOptions::FEscChars, rtl::Visibility::Private)
RTL_END

// ---------------------------------------------------------------- TAJInfo

RTL_CLASS(TAJInfo, rtl::TObject)
  .field("Props", &TAJInfo::Props, rtl::Visibility::Public)
  .field("prepared", &TAJInfo::prepared, rtl::Visibility::Public)
  .field("StringOptions", &TAJInfo::StringOptions, rtl::Visibility::Public)
RTL_END

TAJInfo::TAJInfo(std::unique_ptr<rtl::TJSONValue> ajv)
    : jv(std::move(ajv)), StringOptions(std::make_unique<TAJStringOptions>()) {}

TAJInfo::~TAJInfo() {
  brel().Send("AJINFO DESTROY!", xNormal);
  // The registry is keyed by the document's address, so the entry must go before the document is
  // freed. Otherwise a later document at the same address would be answered with this dead holder.
  aJ().Forget(this);
  Props.clear();
  jv.reset();
}

// The key has the same form as an annotation's member name, for instance "$price-dtype", which
// lets DoObject write the entries back without rebuilding names.
void TAJInfo::AddProp(const std::string& afield, const std::string& aprop, const std::string& avalue) {
  Props["$" + afield + "-" + aprop] = avalue;
}

// A missing entry and an entry with empty text give the same result, so isHL and getHL treat both
// as no level.
std::string TAJInfo::Prop(const std::string& afield, const std::string& aprop) const {
  auto it = Props.find("$" + afield + "-" + aprop);
  return it == Props.end() ? std::string() : it->second;
}

void TAJInfo::dtype(const std::string& afield, const std::string& avalue) { AddProp(afield, "dtype", avalue); }

void TAJInfo::Order(const std::string& afield, std::int32_t avalue) {
  AddProp(afield, "order", std::to_string(avalue));
}

void TAJInfo::hl(const std::string& afield, std::int32_t alevel) { AddProp(afield, "hl", std::to_string(alevel)); }

// Records two entries, such as "$name-hl" = "1" and "$name-order" = "0". The document itself is
// untouched until prepare writes them into it and parse applies them.
void TAJInfo::hltop(const std::string& afield, std::int32_t apos) {
  hl1(afield);
  Order(afield, apos);
}

// Tests for text, not for a number: an entry "abc" makes this true while getHL answers -1.
bool TAJInfo::isHL(const std::string& afield) const { return !Prop(afield, "hl").empty(); }

std::int32_t TAJInfo::getHL(const std::string& afield) const {
  if (afield.empty()) return -1;
  const std::string v = Prop(afield, "hl");
  if (v.empty()) return -1;
  try {
    return rtl::StrToInt(v);
  } catch (const std::exception&) {
    return -1;
  }
}

// Writes the whole of Props into the object, whether or not it has the annotated fields. When
// parse applies them later, ProcessOrder passes over a field the object lacks.
void TAJInfo::DoObject(rtl::TJSONObject& o) {
  // Each level of the recursion catches its own errors, so a failure inside one array element is
  // logged there and the elements after it are still handled.
  try {
    for (const auto& [name, value] : Props) {
      // Removing the name first keeps a second prepare from adding the same annotation twice.
      o.Remove(name);
      o.AddString(name, value);
    }
    // The members are walked after the entries were added. Those are strings, so AsArray passes
    // over them and the recursion meets just the document's own arrays.
    for (std::size_t i = 0; i < o.Count(); ++i) {
      rtl::TJSONArray* a = o.Pair(i).Value()->AsArray();
      if (!a) continue;
      for (std::size_t k = 0; k < a->Count(); ++k)
        if (rtl::TJSONObject* e = a->Item(k).AsObject()) DoObject(*e);
    }
  } catch (const std::exception& e) {
    brel().error(std::string("DoObject"), rtl::Variant(e.what()), xError);
  }
}

void TAJInfo::prepare() {
  if (jv) {
    if (rtl::TJSONArray* a = jv->AsArray()) {
      for (std::size_t k = 0; k < a->Count(); ++k)
        if (rtl::TJSONObject* e = a->Item(k).AsObject()) DoObject(*e);
    } else if (rtl::TJSONObject* o = jv->AsObject()) {
      DoObject(*o);
    }
  }
  // Set in every case, also without a document, for a scalar document and after an error that
  // DoObject logged.
  prepared = true;
}

std::string TAJInfo::jvString() {
  // Declared outside the try block so the handler can log what was reached: the rendered but still
  // escaped text when unescaping raised, and nothing when rendering itself failed.
  std::string text;
  try {
    if (!jv) throw EAJOError("No document");
    rtl::TJSONWriteOptions opts;
    opts.EscapeSlash = false;
    text = jv->Format(StringOptions->indent, opts);
    // An escaped line feed becomes CR LF and an escaped carriage return is dropped, so the escaped
    // pair ends up as one line break, not two.
    if (StringOptions->RemoveEsc) text = JSONUnescape(text, "\r\n");
    return text;
  } catch (const std::exception& e) {
    brel().error(std::string("JVString"), rtl::Variant(e.what()), xError);
    brel().Send(std::string("String"), rtl::Variant(text), xNormal);
    return std::string();
  }
}

std::string TAJInfo::JSONUnescape(const std::string& Source, const std::string& CRLF) {
  if (Source.empty()) return std::string();
  const bool quoted = Source.front() == '"' && Source.back() == '"';
  // The closing quote of a quoted source does not count as text. For the five characters "ab\" L
  // is 4 and the backslash stands at position 4, so p >= L reports it as a lone trailing backslash
  // instead of taking the quote as escaped.
  const std::size_t L = U16Len(Source) - (quoted ? 1 : 0);
  std::string out;
  out.reserve(Source.size());
  // Runs beside the byte index i. After a non-ASCII character the two differ, and the positions in
  // error messages follow this one.
  std::size_t pos = 0;  // UTF-16 units before byte i
  std::size_t i = 0;
  while (i < Source.size()) {
    const char c = Source[i];
    if (c != '\\') {
      out += c;
      pos += Units(static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    const std::size_t p = pos + 1;  // 1-based position of the backslash
    if (p >= L || i + 1 >= Source.size()) InvalidEscape(p);
    const char e = Source[i + 1];
    switch (e) {
      case '"': case '/': case '\\': out += e; break;
      case 'n': out += CRLF; break;
      case 'r': break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (p + 4 >= L || i + 5 >= Source.size()) InvalidEscape(p);
        auto hex4 = [&](std::size_t at) -> char32_t {
          const std::string digits = Source.substr(at, 4);
          char32_t v = 0;
          for (char h : digits) {
            if (!IsHex(h)) throw rtl::EConvertError("'$" + digits + "' is not a valid integer value");
            v = v * 16 + static_cast<char32_t>(HexValue(h));
          }
          return v;
        };
        char32_t cp = hex4(i + 2);
        std::size_t used = 6;
        // A high surrogate followed by an escaped low surrogate is one character.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 11 < Source.size() && Source[i + 6] == '\\' &&
            Source[i + 7] == 'u' && p + 6 + 4 < L) {
          // The second escape is tested before hex4 is called on it. If its digits are wrong it is
          // left alone here, and the error is raised when the loop reaches it as an escape of its
          // own.
          bool allHex = true;
          for (std::size_t k = i + 8; k < i + 12; ++k) allHex = allHex && IsHex(Source[k]);
          if (allHex) {
            const char32_t lo = hex4(i + 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // Each surrogate carries ten bits above U+10000: D83D and DE00 give 0x10000 + 0xF400
              // + 0x200 = U+1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              used = 12;
            }
          }
        }
        rtl::AppendUtf8(out, cp);
        // An escape is pure ASCII, so bytes and UTF-16 units advance alike, by 6 or by 12 for a
        // pair. The continue below avoids the two-character step that serves the other escapes.
        i += used;
        pos += used;
        continue;
      }
      default: InvalidEscape(p);
    }
    i += 2;
    pos += 2;
  }
  return out;
}

// ---------------------------------------------------------------- tAJC

RTL_CLASS(tAJC, rtl::TObject, rtl::creatable)
  .prop("name", &tAJC::name, &tAJC::Setname)
RTL_END

tAJC::~tAJC() { ajcList().Unregister(this); }

void tAJC::Setname(const std::string& Value) {
  Fname = Value;
  ajcList().Register(Value, this);
}

std::unique_ptr<rtl::TJSONValue> tAJC::Convert(rtl::TJSONValue*) { return nullptr; }

// The lock covers the lookup alone, so the converter has to stay alive for as long as the caller
// uses the pointer.
tAJC* tAJCList::Find(const std::string& aname) const {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FItems.find(aname);
  return it == FItems.end() ? nullptr : it->second;
}

void tAJCList::Register(const std::string& aname, tAJC* c) {
  std::lock_guard<std::mutex> g(FLock);
  FItems[aname] = c;
}

// Searches by pointer, not by name, because one converter can stand under several names. A name
// since taken over by another converter is kept.
void tAJCList::Unregister(const tAJC* c) {
  std::lock_guard<std::mutex> g(FLock);
  for (auto it = FItems.begin(); it != FItems.end();)
    it = it->second == c ? FItems.erase(it) : std::next(it);
}

std::size_t tAJCList::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems.size();
}

// ---------------------------------------------------------------- tAJO

RTL_CLASS(tAJO, rtl::TObject, rtl::creatable)
  .prop("AutoDates", &tAJO::AutoDates)
  .prop("fmtDates", &tAJO::fmtDates)
  .prop("timeAgoDates", &tAJO::timeAgoDates)
RTL_END

std::string tAJO::isProp(const std::string& s) {
  if (s.empty() || s[0] != '$') return std::string();
  const std::size_t dash = s.find('-');
  if (dash == std::string::npos) return std::string();
  return s.substr(dash + 1);
}

std::string tAJO::propField(const std::string& s) {
  const std::string prop = isProp(s);
  if (prop.empty()) return std::string();
  std::string f = RemoveQuotes(s);
  RemoveFirst(f, prop);
  RemoveFirst(f, "$");
  RemoveFirst(f, "-");
  return f;
}

tAJC* tAJO::GetAJC(const std::string& s) const { return ajcList().Find(s); }

TAJInfo* tAJO::Holder(std::unique_ptr<rtl::TJSONValue>& owned, rtl::TJSONValue* jv) {
  // No document: a holder of its own for each call, owned by the caller and never
  // registered. One shared holder would be freed by every caller that was handed it.
  if (!jv) return new TAJInfo();
  std::lock_guard<std::mutex> g(FLock);
  auto it = infoList.find(jv);
  if (it != infoList.end()) return it->second;
  auto* info = new TAJInfo(std::move(owned));
  info->FKey = jv;
  info->FRegistered = true;
  infoList[jv] = info;
  return info;
}

TAJInfo* tAJO::joInfo(rtl::TJSONValue* jv) {
  std::unique_ptr<rtl::TJSONValue> owned(jv);
  TAJInfo* info = Holder(owned, jv);
  (void)owned.release();  // taken over by the new holder, or already the registered one's
  return info;
}

TAJInfo* tAJO::joInfo(const std::string& aJson) {
  try {
    std::unique_ptr<rtl::TJSONValue> doc = rtl::TryParseJSONValue(aJson);
    // The key is read before Holder moves the document away. A null document gives a null key,
    // which is how later texts without a document find the same holder.
    rtl::TJSONValue* key = doc.get();
    return Holder(doc, key);
  } catch (const std::exception& e) {
    brel().error(std::string("joinfo"), rtl::Variant(e.what()), xError);
    return nullptr;
  }
}

void tAJO::Forget(TAJInfo* info) {
  std::lock_guard<std::mutex> g(FLock);
  // A holder constructed directly was never registered, and its destructor passes here without
  // touching the map.
  if (!info->FRegistered) return;
  auto it = infoList.find(info->FKey);
  if (it != infoList.end() && it->second == info) infoList.erase(it);
  info->FRegistered = false;
}

std::size_t tAJO::InfoCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return infoList.size();
}

bool tAJO::HasInfo(const rtl::TJSONValue* jv) const {
  std::lock_guard<std::mutex> g(FLock);
  return infoList.count(jv) != 0;
}

// Unless a holder exists already, the call takes the document over, so jv must not be freed by the
// caller afterwards. A scalar document gets a holder and no further work.
TAJInfo* tAJO::parse(rtl::TJSONValue* jv, bool noinfo) {
  if (!jv) return nullptr;
  TAJInfo* holder = joInfo(jv);
  if (rtl::TJSONArray* a = jv->AsArray()) parseArray(jv, holder, *a);
  else if (rtl::TJSONObject* o = jv->AsObject()) parseObject(jv, holder, *o, noinfo);
  return holder;
}

// Elements that are arrays themselves are not entered. The noinfo setting is not passed on, so
// annotations inside arrays are recorded.
void tAJO::parseArray(rtl::TJSONValue* doc, TAJInfo* holder, rtl::TJSONArray& a) {
  for (std::size_t k = 0; k < a.Count(); ++k)
    if (rtl::TJSONObject* e = a.Item(k).AsObject()) parseObject(doc, holder, *e, false);
}

namespace {
// A JSON null counts as a scalar here; just objects and arrays are excluded.
bool IsScalar(const rtl::TJSONValue* v) { return v && !v->IsObject() && !v->IsArray(); }
}  // namespace

// One holder collects the annotations of all levels. Nested objects are handled first, so when an
// inner and an outer object annotate the same field, the outer entry replaces the inner one in
// Props.
void tAJO::parseObject(rtl::TJSONValue* doc, TAJInfo* holder, rtl::TJSONObject& o, bool noinfo) {
  // 1. Descent.
  std::size_t n = o.Count();
  for (std::size_t i = 0; i < n && i < o.Count(); ++i) {
    rtl::TJSONValue* v = o.Pair(i).Value();
    if (rtl::TJSONArray* a = v->AsArray()) parseArray(doc, holder, *a);
    else if (rtl::TJSONObject* c = v->AsObject()) parseObject(doc, holder, *c, false);
  }
  // 2. Recording and conversion.
  n = o.Count();
  for (std::size_t i = 0; i < n && i < o.Count(); ++i) {
    rtl::TJSONPair& p = o.Pair(i);
    if (!IsScalar(p.Value())) continue;
    if (!IsAnnotation(p.Name())) continue;
    const std::string prop = isProp(p.Name());
    // Setting noinfo drops the record alone; the conversion and ordering that follow still take
    // place.
    if (!noinfo) holder->AddProp(propField(p.Name()), prop, p.Value()->Value());
    if (prop == "dtype") ProcessAJC(doc, o, p);
  }
  // 3. Ordering.
  n = o.Count();
  for (std::size_t i = 0; i < n && i < o.Count(); ++i) {
    rtl::TJSONPair& p = o.Pair(i);
    if (!IsScalar(p.Value())) continue;
    if (isProp(p.Name()) == "order") ProcessOrder(doc, o, p);
  }
  // 4. Stripping.
  for (std::size_t i = o.Count(); i-- > 0;)
    if (IsAnnotation(o.Pair(i).Name())) o.Delete(i);
}

void tAJO::ProcessAJC(rtl::TJSONValue*, rtl::TJSONObject& ajo, rtl::TJSONPair& apair) {
  // With no converter of that name the value stays as it is, yet parseObject still strips the
  // annotation.
  tAJC* conv = GetAJC(apair.Value()->Value());
  if (!conv) return;
  const std::string field = propField(apair.Name());
  for (std::size_t i = 0; i < ajo.Count(); ++i) {
    rtl::TJSONPair& m = ajo.Pair(i);
    if (!rtl::SameText(RemoveQuotes(m.Name()), field)) continue;
    std::unique_ptr<rtl::TJSONValue> repl = conv->Convert(m.Value());
    if (repl) m.SetValue(std::move(repl));
    // Stops at the first matching member, whether or not the converter supplied a replacement.
    return;
  }
}

void tAJO::ProcessOrder(rtl::TJSONValue*, rtl::TJSONObject& ajo, rtl::TJSONPair& apair) {
  const std::string field = propField(apair.Name());
  const long idx = ajo.IndexOf(field);
  if (idx < 0) return;
  const std::int64_t pos = rtl::StrToInt(apair.Value()->Value());
  const std::int64_t others = static_cast<std::int64_t>(ajo.Count()) - 1;
  if (pos < 0 || pos > others)
    throw EAJOError("Order position " + std::to_string(pos) + " out of range for \"" + field + "\"");
  std::unique_ptr<rtl::TJSONPair> moved = ajo.Remove(static_cast<std::size_t>(idx));
  ajo.Insert(static_cast<std::size_t>(pos), std::move(moved));
}

// With namefield "id", [{"id":"a","x":1}] becomes {"a":{"x":1}}, and Props gets "$a-hl" = "1" and
// "$a-order" = "0". Elements that are no objects or lack the field are left out.
TAJInfo* tAJO::ArraytoList(const std::string& j, const std::string& namefield) {
  std::unique_ptr<rtl::TJSONValue> parsed = rtl::ParseJSONValue(j);
  rtl::TJSONArray* a = parsed->AsArray();
  if (!a) throw EAJOError("Not a JSON array");
  auto* list = new rtl::TJSONObject();
  // From here on the holder owns the list, and the raw pointer serves just to fill it.
  TAJInfo* holder = joInfo(list);
  for (std::size_t k = 0; k < a->Count(); ++k) {
    rtl::TJSONObject* e = a->Item(k).AsObject();
    if (!e) continue;
    std::unique_ptr<rtl::TJSONPair> key = e->Remove(namefield);
    if (!key) continue;
    const std::string name = key->Value()->Value();
    // A null takes the record's place in the array, so ownership moves to the list while the
    // length and the loop index stay valid.
    list->Add(name, a->Replace(k, std::make_unique<rtl::TJSONNull>()));
    holder->hltop(name, 0);
  }
  return holder;
}

TAJInfo* tAJO::GetInfo(bool) { return nullptr; }

// ---------------------------------------------------------------- globals

tAJO& aJ() {
  // The object is never destroyed, so holders that die late during program exit can still call
  // Forget on it. The converter list below serves the converters' destructors in the same way.
  static tAJO* reader = new tAJO();
  return *reader;
}

tAJCList& ajcList() {
  static tAJCList* list = new tAJCList();
  return *list;
}

void AJOStartup() {
  static std::once_flag once;
  std::call_once(once, [] {
    aJ();
    ajcList();
    rtl::RegisterClasses<TAJStringOptions, TAJInfo, tAJC, tAJO>();
  });
}
