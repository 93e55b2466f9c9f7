// x.AJO: annotated JSON.
//
// Annotated JSON is ordinary JSON in which some members annotate other members of the
// same object. An annotation's name is "$" + field + "-" + property:
//
//   {"price": "12,50", "$price-dtype": "money", "name": "x", "$name-order": 0}
//
//   "dtype"  names a converter (tAJC, registered in ajcList) that rewrites the field's value
//   "order"  the field's 0-based position among its object's members
//   "hl"     a level 1..3 (TAJInfo::hl1..hl3, isHL, getHL)
//
// Any other property is recorded and has no other effect.
//
//   TAJInfo* info = aJ().joInfo(text);      // parse; annotations stay in the document
//   aJ().parse(info->jv.get(), false);      // apply, record in info->Props, strip
//   std::string shown = info->jvString();   // indented, escapes resolved, for display
//   delete info;                            // or hold it in a std::unique_ptr
//
// Holders and ownership: a holder (TAJInfo) owns its document. `joInfo(jv)` answers the
// holder registered for that very document value, or makes one that takes the document
// over (so jv must be a root document owned by nobody else). The caller that receives a
// new holder owns it; a holder leaves the registry `infoList` when it is destroyed.
// A holder without a document (text that is not JSON, or no value) is new for every
// call and never registered: its caller owns it.
//
// The registry and the converter list are guarded, so several threads may call the
// reader; one document and its holder belong to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "jsonmodel.h"
#include "liblogtest.h"
#include "reflection.h"

// Raised by the reader for an escape it cannot resolve and an "order" position out of
// range.
class EAJOError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rendering options of TAJInfo::jvString.
class TAJStringOptions : public rtl::TObject {
  RTL_OBJECT(TAJStringOptions)
 public:
  TBCH_BREL()
  TAJStringOptions() = default;

  bool RemoveEsc = true;       // resolve escapes after rendering
  bool RemoveQuotes = false;   // carried only
  bool RemoveCommas = false;   // carried only
  std::int32_t indent = 2;     // columns per level

 private:
  bool FEscChars = false;      // carried only
};

// The annotations of one document and the document itself.
class TAJInfo : public rtl::TObject {
  RTL_OBJECT(TAJInfo)
 public:
  TBCH_BREL()
  // A holder of the document (none: no document); takes the document over.
  explicit TAJInfo(std::unique_ptr<rtl::TJSONValue> ajv = nullptr);
  // Logs "AJINFO DESTROY!", leaves the reader's registry, releases Props and the document.
  ~TAJInfo() override;
  TAJInfo(const TAJInfo&) = delete;
  TAJInfo& operator=(const TAJInfo&) = delete;

  std::unique_ptr<rtl::TJSONValue> jv;
  // One entry per annotation: "$" + field + "-" + property -> value text (exact case).
  std::map<std::string, std::string> Props;
  bool prepared = false;
  std::unique_ptr<TAJStringOptions> StringOptions;

  // Sets the entry "$" + afield + "-" + aprop, adding or replacing it.
  void AddProp(const std::string& afield, const std::string& aprop, const std::string& avalue);
  // That entry's value, or "".
  std::string Prop(const std::string& afield, const std::string& aprop) const;

  void dtype(const std::string& afield, const std::string& avalue);
  void Order(const std::string& afield, std::int32_t avalue);
  void hl(const std::string& afield, std::int32_t alevel);
  void hl1(const std::string& afield) { hl(afield, 1); }
  void hl2(const std::string& afield) { hl(afield, 2); }
  void hl3(const std::string& afield) { hl(afield, 3); }
  // Level 1 and the position apos.
  void hltop(const std::string& afield, std::int32_t apos);
  bool isHL(const std::string& afield) const;
  // The "hl" entry as an integer; -1 for an empty field name, no entry or an entry
  // that is not an integer.
  std::int32_t getHL(const std::string& afield) const;

  // Writes the entries back into the document as string members (the document itself
  // when it is an object, each object element when it is an array, and the object
  // elements of every array member below, recursively); sets `prepared`.
  void prepare();
  // The document indented by StringOptions.indent, with escapes resolved when
  // StringOptions.RemoveEsc is set. For display: with escapes resolved it is no longer
  // JSON when a string holds a quote or a backslash. "" after a logged failure.
  std::string jvString();
  // Resolves the escapes \" \/ \\ \b \f \n (as CRLF) \r (dropped) \t and \uXXXX.
  // Raises EAJOError "Invalid escape at position %d" (1-based, UTF-16 units)
  // for a lone trailing backslash, a short \u escape or an unknown escape, and the
  // conversion error rtl::EConvertError "'$XXXX' is not a valid integer value" for a \u escape whose four
  // characters are not hexadecimal digits.
  static std::string JSONUnescape(const std::string& Source, const std::string& CRLF);

 private:
  friend class tAJO;
  void DoObject(rtl::TJSONObject& o);
  // The document value the holder is registered under (guarded by the reader's lock).
  const rtl::TJSONValue* FKey = nullptr;
  bool FRegistered = false;
};

// A converter of annotated values; registered in ajcList under its name.
class tAJC : public rtl::TObject {
  RTL_OBJECT(tAJC)
 public:
  TBCH_BREL()
  tAJC() = default;
  // Leaves ajcList under every name it was registered with.
  ~tAJC() override;
  tAJC(const tAJC&) = delete;
  tAJC& operator=(const tAJC&) = delete;

  // Makes a converter, runs its `init` and gives it a name (registering it when the
  // name is not empty).
  template <class T = tAJC>
  static std::unique_ptr<T> create(const std::string& aname = {}) {
    auto c = std::make_unique<T>();
    c->init();
    if (!aname.empty()) c->Setname(aname);
    return c;
  }

  const std::string& name() const { return Fname; }
  // Registers the converter under the name, replacing any converter of that name; a
  // former name stays registered.
  void Setname(const std::string& Value);

  virtual void init() {}
  // The replacement of a value; none leaves the value as it is (the base answers none).
  virtual std::unique_ptr<rtl::TJSONValue> Convert(rtl::TJSONValue* jv);

 private:
  std::string Fname;
};

enum tAJODateFormat : std::uint8_t { dfShort = 0, dfLong = 1 };
RTL_ENUM(tAJODateFormat, "dfShort", "dfLong")

// The annotated-JSON reader (global aJ()).
class tAJO : public rtl::TObject {
  RTL_OBJECT(tAJO)
 public:
  TBCH_BREL()
  tAJO() = default;

  // Settings carried for callers; no operation reads them.
  bool AutoDates = false;
  tAJODateFormat fmtDates = dfShort;
  bool timeAgoDates = false;

  // The holder of this very document value; when there is none, a new holder that takes
  // the document over (owned by the caller). Every call with one value answers one holder;
  // with no value, a new holder without a document (owned by the caller) for each call.
  TAJInfo* joInfo(rtl::TJSONValue* jv);
  // Parses the text (no annotation is applied) and answers joInfo of the result: a new
  // holder for JSON text; for text that is not JSON a new holder without a document;
  // none after a logged failure ("joinfo"). The caller owns the holder.
  TAJInfo* joInfo(const std::string& aJson);

  // Applies, records (in joInfo(jv), unless noinfo for the top level of an object
  // document) and strips the annotations of a document; answers its holder. An "order"
  // value that is not an integer or out of range, and a converter's error, reach the
  // caller with the members processed so far already changed.
  TAJInfo* parse(rtl::TJSONValue* jv, bool noinfo);
  // One conversion and one reordering for the annotation member apair of ajo.
  void ProcessAJC(rtl::TJSONValue* Origjv, rtl::TJSONObject& ajo, rtl::TJSONPair& apair);
  void ProcessOrder(rtl::TJSONValue* Origjv, rtl::TJSONObject& ajo, rtl::TJSONPair& apair);

  // The property of an annotation name ("" when s is none); its field.
  static std::string isProp(const std::string& s);
  static std::string propField(const std::string& s);

  // The converter registered under exactly that name, or none.
  tAJC* GetAJC(const std::string& s) const;

  // An object keyed by the namefield value of each record of the JSON array text j; each
  // name gets level 1 and position 0. Raises when j is not a JSON array. The caller owns
  // the holder.
  TAJInfo* ArraytoList(const std::string& j, const std::string& namefield);

  // Declared for callers; answers none.
  TAJInfo* GetInfo(bool noRemove);

  // Registry: number of holders, and whether the document value has one (tests).
  std::size_t InfoCount() const;
  bool HasInfo(const rtl::TJSONValue* jv) const;

 private:
  friend class TAJInfo;
  void Forget(TAJInfo* info);
  TAJInfo* Holder(std::unique_ptr<rtl::TJSONValue>& owned, rtl::TJSONValue* jv);
  void parseArray(rtl::TJSONValue* doc, TAJInfo* holder, rtl::TJSONArray& a);
  void parseObject(rtl::TJSONValue* doc, TAJInfo* holder, rtl::TJSONObject& o, bool noinfo);

  mutable std::mutex FLock;
  std::map<const rtl::TJSONValue*, TAJInfo*> infoList;  // not owning
};

// The reader and the converter list, made by AJOStartup (or on first use), never released.
tAJO& aJ();

class tAJCList {
 public:
  tAJC* Find(const std::string& aname) const;
  void Register(const std::string& aname, tAJC* c);
  void Unregister(const tAJC* c);
  std::size_t Count() const;

 private:
  mutable std::mutex FLock;
  std::map<std::string, tAJC*> FItems;  // not owning
};
tAJCList& ajcList();

// Start-up of the unit: makes aJ, then ajcList. Runs once.
void AJOStartup();
