/*
 * Saves an object's state to a stream or file and loads it back, by setting up an XWriter or
 * XReader for the call and handing it the object. The process-wide values below (root object, IO
 * reference, custom property hooks) are passed on to the writer or reader, so a caller sets them
 * before it starts a save or load. Saves and loads run under a CallScope, which holds one
 * process-wide lock and puts changed globals back, even when an exception leaves the call. The KX
 * variants add a mode with a property list and logging through dolog. The rest answers questions
 * about classes and properties by walking parent classes, and looks properties up in tables built
 * once per class.
 */
#include "x.Persistence.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "classes.h"
#include "formatsettings.h"
#include "strutils.h"
#include "x.PersistenceReader.h"
#include "x.PersistenceWriter.h"

// ---- process-wide values

bool gExcludeComponents = false;

std::string XPersistence::ClassTypeVariable = "$type";
// Raw pointers that own nothing: the objects must outlive the saves and loads that use them.
// CallScope restores FRootObject after a call, but not FIOReference.
rtl::TObject* XPersistence::FRootObject = nullptr;
rtl::TObject* XPersistence::FIOReference = nullptr;
XExcludePropertyListArray XPersistence::FExcludeProperties;
XWriterCustomWritePropertyEvent XPersistence::FOnCustomWriteProperty;
XReaderCustomReadPropertyEvent XPersistence::FOnCustomReadProperty;

const std::vector<std::string> ExcludePropertyList = {
    "Align",           "AllowFocus",         "Anchors",          "BevelEdges",       "BevelInner",
    "BevelKind",       "BevelOuter",         "BevelWidth",       "BiDiMode",         "BitmapContainer",
    "BorderSpacing",   "CanParentFocus",     "ClipChildren",     "ClipParent",       "Constraints",
    "Ctl3D",           "DisableFocusEffect", "DoubleBuffered",   "DragCursor",       "DragKind",
    "DragMode",        "Enabled",            "EnableDragHighLight", "Height",        "Hint",
    "HitTest",         "Locked",             "Margins",          "Name",             "Opacity",
    "Padding",         "ParentBiDiMode",     "ParentColor",      "ParentCtl3D",      "ParentDoubleBuffered",
    "ParentFont",      "ParentShowHint",     "PopupMenu",        "Position",         "RotationAngle",
    "RotationCenter",  "Scale",              "ShowHint",         "Size",             "StyleElements",
    "StyleName",       "TabOrder",           "TabStop",          "Tag",              "Touch",
    "TouchTargetExpansion", "Visible",       "Width"};

// Needed again before further use once XPersistenceFinalize has run, because that empties
// ClassTypeVariable.
void XPersistenceInitialize() {
  XPersistence::ClassTypeVariable = "$type";
  rtl::RegisterPlatformClasses();
}

// Leaves the hooks, the root object and the IO reference as they are.
void XPersistenceFinalize() {
  XPersistence::FExcludeProperties.clear();
  XPersistence::ClassTypeVariable.clear();
}

// The mutex is a local static, so it is constructed on first use and is ready even for code that
// runs during static initialization. It is recursive because a custom property hook may start
// another save or load on the same thread; a plain mutex would deadlock there.
std::recursive_mutex& XPersistenceLock() {
  static std::recursive_mutex m;
  return m;
}

// ---- helpers

namespace {

// An empty part counts as contained in every text, which lets IsGenericList be asked about a list
// of any element type.
bool ContainsCI(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](char a, char b) { return rtl::UpperAscii(a) == rtl::UpperAscii(b); });
  return it != text.end();
}

// Answers -1 for a character that is no hex digit, so a caller has to test the result before
// combining digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const char* const kHex = "0123456789ABCDEF";

// Serializes one call and restores the separators, the component switch and the root
// object afterwards.
class CallScope {
 public:
  // The lock is the first member, so it is taken before the two globals are read. The initializer
  // order follows the declaration order of the members; moving fLock down would let another thread
  // change the globals between the copy and the lock.
  CallScope() : fLock(XPersistenceLock()), fOldExComps(gExcludeComponents), fOldRoot(XPersistence::FRootObject) {}
  // The body runs while the lock is still held, and members are then destroyed in reverse order,
  // so the separators are restored before the lock is released.
  ~CallScope() {
    gExcludeComponents = fOldExComps;
    XPersistence::FRootObject = fOldRoot;
  }
  // A copy would restore the globals a second time, possibly after another call has changed them.
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> fLock;
  rtl::TSeparatorScope fSeparators;
  bool fOldExComps;
  rtl::TObject* fOldRoot;
};

// Moves to the start of the stream whatever its current position. The flags are cleared first
// because seekg does nothing on a stream whose failbit is set, for example one already read to its
// end. If seeking fails, the flags are cleared again so the caller gets the stream back without
// the error state, and the exception carries the failure.
void Rewind(std::istream& stream) {
  stream.clear();
  stream.seekg(0, std::ios::beg);
  if (!stream) {
    stream.clear();
    throw EXReaderException("Stream cannot be rewound");
  }
}

}  // namespace

// Takes the bare type name out of a generic class name: "TObjectList<Unit.TItem>" gives "TItem". A
// name without '<' gives an empty string, and a missing '>' takes everything up to the end. The
// text ends at the first '>', and what follows the last dot is kept, so "TList<A.TList<B.TItem>>"
// also gives "TItem".
std::string kxCleanClass(std::string_view className) {
  std::size_t lt = className.find('<');
  if (lt == std::string_view::npos) return std::string();
  std::size_t gt = className.find('>', lt + 1);
  std::string_view inner =
      className.substr(lt + 1, gt == std::string_view::npos ? std::string_view::npos : gt - lt - 1);
  std::size_t dot = inner.rfind('.');
  if (dot != std::string_view::npos) inner = inner.substr(dot + 1);
  return std::string(inner);
}

// Writes the lowest byte first, since red is in the low byte of the colour value: an RGB value of
// 0x00FF8040 becomes "#4080FF". Bits 24 to 31 are dropped.
std::string ColorToHTMLEx(std::int32_t color) {
  auto rgb = static_cast<std::uint32_t>(rtl::ColorToRGB(color));
  std::string s = "#";
  for (int shift = 0; shift <= 16; shift += 8) {
    unsigned byte = (rgb >> shift) & 0xFFu;
    s += kHex[byte >> 4];
    s += kHex[byte & 0xF];
  }
  return s;
}

// The inverse of ColorToHTMLEx for the three colour bytes: "#4080FF" gives 0x40, then 0x80 shifted
// by 8 and 0xFF shifted by 16, together 0xFF8040. Other lengths, a missing '#' or a wrong digit
// raise EXReaderException.
std::int32_t HTMLToColorEx(std::string_view text) {
  bool ok = text.size() == 7 && text[0] == '#';
  std::int32_t color = 0;
  // The test of ok comes first in the loop condition, so a text of the wrong length is never
  // indexed.
  for (std::size_t i = 1; ok && i < 7; i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    else color |= (hi * 16 + lo) << (((i - 1) / 2) * 8);
  }
  if (!ok) throw EXReaderException("'" + std::string(text) + "' is not a valid colour");
  return color;
}

// ---- XPersistence

XPersistence::XPersistence() : proplist(std::make_unique<rtl::TStringList>()) {}
XPersistence::~XPersistence() = default;

// The list is made at the first logged line, so logtext can still be null after a call; the KX
// methods test it before copying.
void XPersistence::dolog(const std::string& line) {
  if (!log) return;
  if (!logtext) logtext = std::make_unique<rtl::TStringList>();
  logtext->Add(line);
}

// Without a hook mayWrite keeps the value the caller gave it, so the writer's own decision stands.
void XPersistence::DoCustomWriteProperty(rtl::TObject* obj, const std::string& propName, rtl::TypeKind kind,
                                         XJSONWriter& writer, bool& mayWrite) {
  if (FOnCustomWriteProperty) FOnCustomWriteProperty(obj, propName, kind, writer, mayWrite);
}

void XPersistence::DoCustomReadProperty(rtl::TObject* obj, const std::string& propName, rtl::TypeKind kind,
                                        XJSONReader& reader, bool& mayRead) {
  if (FOnCustomReadProperty) FOnCustomReadProperty(obj, propName, kind, reader, mayRead);
}

// Writes from the stream's current position; unlike loading, it does not rewind.
void XPersistence::SaveSettingsToStream(rtl::TObject* obj, std::ostream& stream) {
  CallScope scope;
  XWriter writer(stream);
  writer.SetIOReference(FIOReference);
  writer.SetRootObject(FRootObject);
  writer.OnCustomWriteProperty = &XPersistence::DoCustomWriteProperty;
  writer.Write(obj);
}

void XPersistence::LoadSettingsFromStream(rtl::TObject* obj, std::istream& stream) {
  CallScope scope;
  Rewind(stream);
  XReader reader(stream);
  reader.SetIOReference(FIOReference);
  reader.SetRootObject(FRootObject);
  reader.OnCustomReadProperty = &XPersistence::DoCustomReadProperty;
  reader.Read(obj);
  // Runs after Read has returned, when the objects that references may point to have been read. An
  // exception in Read skips it.
  reader.SolveReferences();
}

// The text is built in memory before the file is opened, because opening truncates it: if the
// writer throws, an existing file keeps its contents.
void XPersistence::SaveSettingsToFile(rtl::TObject* obj, const std::string& fileName) {
  std::ostringstream mem;
  SaveSettingsToStream(obj, mem);
  // Binary mode keeps the bytes as the writer made them; text mode would alter line breaks on
  // Windows.
  std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
  if (!file) throw EXReaderException("Cannot create file \"" + fileName + "\"");
  const std::string text = mem.str();
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the state is tested, because buffered data may reach the disk only here and a
  // failure to flush it would otherwise go unnoticed.
  file.close();
  if (!file) throw EXReaderException("Cannot write file \"" + fileName + "\"");
}

void XPersistence::LoadSettingsFromFile(rtl::TObject* obj, const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) throw EXReaderException("Cannot open file \"" + fileName + "\"");
  std::stringstream mem;
  // For an empty file this insertion sets failbit on mem, since no character was copied. The
  // Rewind in LoadSettingsFromStream clears it, so an empty file reaches the reader as empty text.
  mem << file.rdbuf();
  LoadSettingsFromStream(obj, mem);
}

std::unique_ptr<rtl::TStringList> XPersistence::KXSaveSettingsToStream(
    rtl::TObject* obj, std::int32_t mode, const XExcludePropertyListArray& props, bool alog,
    bool /*logOnlyExcluded*/, bool logEvents, bool excludeComponents, std::ostream& stream) {
  // Replaced before anything can fail, so after an exception proplist is empty and does not show
  // the names of an earlier call.
  proplist = std::make_unique<rtl::TStringList>();
  CallScope scope;
  auto result = std::make_unique<rtl::TStringList>();
  {
    XWriter writer(stream);
    writer.Log = alog;
    // The lambda captures this, so the XPersistence object has to live as long as the writer,
    // which ends with the inner block.
    writer.onLog = [this](const std::string& line) { dolog(line); };
    log = alog;
    writer.LogEvents = logEvents;
    writer.SetMode(mode);
    writer.SetExcludeComponents(excludeComponents);
    writer.SetExcludeEvents(true);
    // The same list is handed over as exclusions in mode 1 and as inclusions in mode 2; in other
    // modes props is not passed on.
    if (mode == 1) writer.ExProps = props;
    else if (mode == 2) writer.IncProps = props;
    writer.SetIOReference(FIOReference);
    writer.SetRootObject(FRootObject);
    writer.OnCustomWriteProperty = &XPersistence::DoCustomWriteProperty;
    writer.Write(obj);
    if (logtext) result->AddStrings(*logtext);
    // Both lists are fresh ones: the writer's, which ends here, is taken as it is.
    proplist = std::move(writer.PropList);
  }
  return result;
}

std::unique_ptr<rtl::TStringList> XPersistence::KXLoadSettingsFromStream(
    rtl::TObject* obj, std::int32_t mode, const XExcludePropertyListArray& props, bool alog,
    bool /*logOnlyExcluded*/, bool /*logEvents*/, bool excludeComponents, std::istream& stream) {
  // The log is copied after the load has finished. If the load throws, no result is returned, but
  // the lines logged so far remain in logtext.
  KXLoadFromStream(obj, mode, props, alog, excludeComponents, stream);
  auto result = std::make_unique<rtl::TStringList>();
  if (logtext) result->AddStrings(*logtext);
  return result;
}

// Does the work of KXLoadSettingsFromStream without building a result list, for callers that don't
// need a copy of the log.
void XPersistence::KXLoadFromStream(rtl::TObject* obj, std::int32_t mode, const XExcludePropertyListArray& props,
                                    bool alog, bool excludeComponents, std::istream& stream) {
  CallScope scope;
  Rewind(stream);
  XReader reader(stream);
  reader.log = alog;
  log = alog;
  reader.onlog = [this](const std::string& line) { dolog(line); };
  reader.setmode(mode);
  reader.SetExcludeComponents(excludeComponents);
  reader.SetExcludeEvents(true);
  if (mode == 1) reader.ExProps = props;
  else if (mode == 2) reader.IncProps = props;
  reader.SetIOReference(FIOReference);
  reader.SetRootObject(FRootObject);
  // The hook is passed on only when one is set: a read without one spends no call on it
  // for every property.
  if (FOnCustomReadProperty) reader.OnCustomReadProperty = &XPersistence::DoCustomReadProperty;
  reader.Read(obj);
  reader.SolveReferences();
}

// ---- class functions

rtl::TypeKind XPersistence::GetPropInfoType(const rtl::PropInfo& prop) { return prop.Type.Kind; }
const std::string& XPersistence::GetPropInfoName(const rtl::PropInfo& prop) { return prop.Name; }
std::string XPersistence::GetPropInfoTypeName(const rtl::PropInfo& prop) { return prop.Type.Name(); }

// Answers nullptr for a property that is not of an object type.
const rtl::ClassInfo* XPersistence::GetPropInfoDataTypeInfoClassType(const rtl::PropInfo& prop) {
  return prop.Type.Kind == rtl::TypeKind::Object ? prop.Type.Class() : nullptr;
}

bool XPersistence::IsWriteOnly(const rtl::PropInfo& prop) { return !prop.IsReadable(); }
bool XPersistence::IsReadOnly(const rtl::PropInfo& prop) { return !prop.IsWritable(); }

// Tells whether an object property may be given a new object instead of having its present one
// filled. That holds when no current object can be seen (obj is null, the property is unreadable
// or its value is empty). A property that holds an object qualifies only if gExcludeComponents is
// on and that object is a component.
bool XPersistence::IsAssignableProperty(const rtl::TObject* obj, const rtl::PropInfo& prop) {
  if (prop.Type.Kind != rtl::TypeKind::Object) return false;
  rtl::TObject* current = (obj && prop.IsReadable()) ? prop.GetValue(obj).ToObject() : nullptr;
  if (!current) return true;
  return gExcludeComponents && IsComponent(current->ClassType());
}

bool XPersistence::IsColor(std::string_view t) { return t == "TAlphaColor" || t == "TColor" || t == "TGraphicsColor"; }
bool XPersistence::IsStrokeKind(std::string_view t) { return t == "XGraphicsStrokeKind"; }
bool XPersistence::IsFillKind(std::string_view t) { return t == "XGraphicsFillKind"; }
bool XPersistence::IsDate(std::string_view t) { return t == "TDate"; }
bool XPersistence::IsDateTime(std::string_view t) { return t == "TDateTime"; }
bool XPersistence::IsTime(std::string_view t) { return t == "TTime"; }

// Checks the class and its ancestors, so a class derived from "TObjectList<TItem>" is recognised
// with typeText "titem". The '<' is part of the prefix, which keeps the plain "TList" out; IsList
// covers that one. typeText may match anywhere in the class name, including before the '<'.
bool XPersistence::IsGenericList(const rtl::ClassInfo& cls, std::string_view typeText) {
  for (const rtl::ClassInfo* c = &cls; c; c = c->Parent()) {
    const std::string& n = c->Name();
    if ((n.rfind("TList<", 0) == 0 || n.rfind("TObjectList<", 0) == 0) && ContainsCI(n, typeText)) return true;
  }
  return false;
}

bool XPersistence::IsGenericDictionary(const rtl::ClassInfo& cls) {
  for (const rtl::ClassInfo* c = &cls; c; c = c->Parent()) {
    const std::string& n = c->Name();
    if (n.rfind("TDictionary<", 0) == 0 || n.rfind("TObjectDictionary<", 0) == 0) return true;
  }
  return false;
}

// Compares exact, case-sensitive names and starts with the class itself. Working by name means the
// classes asked about need not be linked in or registered.
bool XPersistence::IsDescendingClass(const rtl::ClassInfo& cls, std::initializer_list<std::string_view> names) {
  for (const rtl::ClassInfo* c = &cls; c; c = c->Parent())
    for (std::string_view n : names)
      if (c->Name() == n) return true;
  return false;
}

bool XPersistence::IsCollection(const rtl::ClassInfo& cls) { return IsDescendingClass(cls, {"TCollection"}); }
bool XPersistence::IsComponent(const rtl::ClassInfo& cls) {
  return IsDescendingClass(cls, {"TComponent", "XCustomComponent"});
}
bool XPersistence::IsControl(const rtl::ClassInfo& cls) { return IsDescendingClass(cls, {"TControl"}); }
bool XPersistence::IsList(const rtl::ClassInfo& cls) { return IsDescendingClass(cls, {"TList"}); }
bool XPersistence::IsBitmap(const rtl::ClassInfo& cls) {
  return IsDescendingClass(cls, {"TBitmap", "TPicture", "XBitmap"});
}
bool XPersistence::IsStrings(const rtl::ClassInfo& cls) { return IsDescendingClass(cls, {"TStrings"}); }

std::string XPersistence::GetEnumName(const rtl::EnumInfo& type, int value) { return type.NameOf(value); }

// Appends to the list without clearing it. For a set property the names are those of its elements;
// other kinds add nothing.
void XPersistence::GetEnumValues(rtl::TStrings& list, const rtl::PropInfo& prop) {
  if (prop.Type.Enum && (prop.Type.Kind == rtl::TypeKind::Enumeration || prop.Type.Kind == rtl::TypeKind::Set))
    for (const std::string& n : prop.Type.Enum->Names()) list.Add(n);
}

// Never answers nullptr: an unknown name, a class outside baseClass and a class that yields no
// instance each raise EXReaderException. A null baseClass turns the inheritance check off.
std::unique_ptr<rtl::TObject> XPersistence::CreateObject(std::string_view className,
                                                          const rtl::ClassInfo* baseClass) {
  const std::string name(className);
  const rtl::ClassInfo* cls = rtl::FindClass(name);
  if (!cls) throw EXReaderException("Type \"" + name + "\" not found");
  if (baseClass && !cls->InheritsFrom(*baseClass))
    throw EXReaderException("Type \"" + name + "\" does not inherit from " + baseClass->Name());
  std::unique_ptr<rtl::TObject> obj = cls->Create();
  if (!obj) throw EXReaderException("Type \"" + name + "\" not supported");
  return obj;
}

bool XPersistence::InList(const XExcludePropertyListArray& list, std::string_view name) {
  for (const std::string& s : list)
    if (rtl::SameText(s, name)) return true;
  return false;
}

namespace {

// Duplicates are found by exact name and replaced in place. Names that differ only in case
// therefore both stay, and the stable sort keeps them in declaration order; MakePropertyIndex, by
// contrast, merges such names into one entry.
std::vector<const rtl::PropInfo*> MakeSortedProperties(const rtl::ClassInfo& cls) {
  std::vector<const rtl::PropInfo*> props;
  for (const rtl::PropInfo* p : cls.PublishedProperties()) {
    auto same = std::find_if(props.begin(), props.end(), [p](const rtl::PropInfo* q) { return q->Name == p->Name; });
    if (same != props.end()) *same = p;  // the later declaration is the more derived one
    else props.push_back(p);
  }
  std::stable_sort(props.begin(), props.end(), [](const rtl::PropInfo* a, const rtl::PropInfo* b) {
    return std::lexicographical_compare(a->Name.begin(), a->Name.end(), b->Name.begin(), b->Name.end(),
                                        [](char x, char y) {
                                          // letters folded to upper case ("a_b" after "AB")
                                          return static_cast<unsigned char>(rtl::UpperAscii(x)) <
                                                 static_cast<unsigned char>(rtl::UpperAscii(y));
                                        });
  });
  return props;
}

}  // namespace

const std::vector<const rtl::PropInfo*>& XPersistence::SortedProperties(const rtl::ClassInfo& cls) {
  return rtl::KeptPerClass<std::vector<const rtl::PropInfo*>, MakeSortedProperties>(cls);
}

namespace {

// The published properties of a class by name, ASCII case ignored: for every name the
// one declared last (the more derived one), in lower case, ordered by length; `first`
// gives for every length the first entry of that length or longer.
struct PropertyIndex {
  std::vector<std::pair<std::string, const rtl::PropInfo*>> entries;
  // For the names "id", "tag" and "name" it holds {0, 0, 0, 1, 2, 3}. Names of length 3 are then
  // the entries from first[3] = 1 up to, but not including, first[4] = 2. The extra slot at the
  // end lets the longest length be looked up the same way.
  std::vector<std::uint32_t> first;  // size: longest name + 2
};

PropertyIndex MakePropertyIndex(const rtl::ClassInfo& cls) {
  std::vector<std::pair<std::string, const rtl::PropInfo*>> all;
  for (const rtl::PropInfo* p : cls.PublishedProperties()) all.emplace_back(rtl::LowerCase(p->Name), p);
  // Stable: of the same name the later declaration stays last and is kept.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  PropertyIndex index;
  for (auto& entry : all) {
    // Sorting has put equal names next to each other, so comparing with the last entry kept is
    // enough to find a duplicate.
    if (!index.entries.empty() && index.entries.back().first == entry.first) index.entries.back() = std::move(entry);
    else index.entries.push_back(std::move(entry));
  }
  const std::size_t longest = index.entries.empty() ? 0 : index.entries.back().first.size();
  // Slots start at the entry count, which means "none of this length or longer"; a class without
  // published properties gets {0, 0}.
  index.first.assign(longest + 2, static_cast<std::uint32_t>(index.entries.size()));
  // Goes from the last entry to the first, so that earlier entries overwrite later ones and each
  // slot ends up with the smallest index.
  for (std::size_t i = index.entries.size(); i-- > 0;)
    for (std::size_t len = 0; len <= index.entries[i].first.size(); ++len) index.first[len] = static_cast<std::uint32_t>(i);
  return index;
}

// A class's list of published properties is fixed once it is first asked for, so its
// index is made once and kept.
const PropertyIndex& PropertyIndexOf(const rtl::ClassInfo& cls) {
  return rtl::KeptPerClass<PropertyIndex, MakePropertyIndex>(cls);
}

}  // namespace

namespace {

// Up to eight bytes of a text as one word (zeros after them), read in pieces of fixed
// size.
inline std::uint64_t Word(const char* p, std::size_t n) {
  // Copies through memcpy because the text may not be aligned for a 64-bit read.
  if (n >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
  }
  std::uint64_t x = 0;
  unsigned shift = 0;
  // The bits of n select the pieces, so no byte past the text is read. With n = 7, four bytes fill
  // bits 0 to 31, two fill bits 32 to 47 and the last fills bits 48 to 55. The layout depends on
  // the machine's byte order, but both sides of a comparison are built alike, so equality is
  // unaffected.
  if (n & 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    x = v;
    p += 4;
    shift = 32;
  }
  if (n & 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    x |= static_cast<std::uint64_t>(v) << shift;
    p += 2;
    shift += 16;
  }
  if (n & 1) x |= static_cast<std::uint64_t>(static_cast<unsigned char>(*p)) << shift;
  return x;
}

// The word with its ASCII capitals made small (what Folded does to each byte).
inline std::uint64_t FoldedWord(std::uint64_t x) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL, kHigh = 0x8080808080808080ULL;
  // Dropping the top bit of each byte leaves room for the additions: at most 0x7F + 0x3F = 0xBE,
  // so nothing carries into the neighbouring byte.
  const std::uint64_t h = x & kLow7;
  const std::uint64_t atLeastA = h + 0x3F3F3F3F3F3F3F3FULL;  // high bit: byte >= 'A'
  const std::uint64_t pastZ = h + 0x2525252525252525ULL;     // high bit: byte > 'Z'
  // 'A' (0x41) + 0x3F gives 0x80 and 'Z' (0x5A) + 0x25 gives 0x7F, so just the capitals have the
  // first high bit set and the second clear. The ~x term leaves out bytes of 0x80 and above, which
  // lost their top bit in h.
  const std::uint64_t capital = atLeastA & ~pastZ & ~x & kHigh;
  // Shifting the marker 0x80 right by two gives 0x20, the bit between the cases: 0x41 becomes
  // 0x61.
  return x | (capital >> 2);
}

}  // namespace

// Finds a property by name without regard to ASCII case, or answers nullptr. Of names that differ
// only in case, the one declared last is found.
const rtl::PropInfo* XPersistence::FindPublishedProperty(const rtl::ClassInfo& cls, std::string_view name) {
  const PropertyIndex& index = PropertyIndexOf(cls);
  const std::size_t len = name.size();
  // A name longer than the longest property name would index past the end of first.
  if (len + 1 >= index.first.size()) return nullptr;
  // Only the few names of the same length are compared, eight bytes at a time.
  for (std::uint32_t i = index.first[len], end = index.first[len + 1]; i < end; ++i) {
    const char* candidate = index.entries[i].first.data();
    std::size_t k = 0;
    for (; k < len; k += 8) {
      const std::size_t n = std::min<std::size_t>(8, len - k);
      // Only the searched name is folded, as the index already holds lower-case names. Both have
      // length len, so the same n is valid for each: a name of 10 characters is compared as 8
      // bytes and then 2.
      if (FoldedWord(Word(name.data() + k, n)) != Word(candidate + k, n)) break;
    }
    // A mismatch leaves the loop with k below len, so reaching len means that every piece was
    // equal.
    if (k >= len) return index.entries[i].second;
  }
  return nullptr;
}
