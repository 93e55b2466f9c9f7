#include "classes.h"

#include "stringlist.h"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace rtl {

void RegisterPlatformClasses() {
  // Of the generic classes, the two abstract bases and the three value lists are registered here;
  // an object list or dictionary of a particular element class is not among them.
  RegisterClasses<TList, TCollectionItem, TCollection, TComponent, TControl, TFont, TPicture, TBitmap,
                  TGenericObjectList, TGenericObjectDictionary, TStringValueList, TIntegerList, TDoubleList>();
}

TColor ColorToRGB(TColor color) {
  // A top byte of FF marks a system colour whose index is the low byte: clBtnFace is 0xFF00000F,
  // index 15, and becomes 0xF0F0F0. Red sits in the lowest byte, so the highlight value 0xD77800
  // has blue D7, green 78 and red 00.
  if ((static_cast<std::uint32_t>(color) & 0xFF000000u) == 0xFF000000u) {
    switch (static_cast<std::uint32_t>(color) & 0xFFu) {
      case 5: return 0xFFFFFF;   // window
      case 8: return 0x000000;   // window text
      case 13: return 0xD77800;  // highlight
      case 15: return 0xF0F0F0;  // button face
      default: return 0x000000;
    }
  }
  // clNone has the top byte 1F, so it is no system colour and comes out as 0xFFFFFF.
  return color & 0xFFFFFF;
}

// ---- TList

TList::~TList() = default;

TObject* TList::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<std::size_t>(index)].get();
}

void TList::Add(std::unique_ptr<TObject> obj) { FItems.push_back(std::move(obj)); }

// ---- collections

int TCollectionItem::Index() const { return FCollection ? FCollection->IndexOf(this) : -1; }

void TCollectionItem::Assign(const TPersistent& source) {
  // Tests against the run-time class of this item. A source of a descendant class passes, and only
  // the properties known to this item's class are copied from it.
  if (!source.InheritsFrom(ClassType())) {
    TPersistent::Assign(source);
    return;
  }
  for (const PropInfo* p : ClassType().PublishedProperties())
    if (p->IsReadable() && p->IsWritable()) p->SetValue(this, p->GetValue(&source));
}

TCollection::TCollection(const ClassInfo& itemClass) : FItemClass(&itemClass) {}

TCollection::~TCollection() = default;

TCollectionItem* TCollection::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<std::size_t>(index)].get();
}

TCollectionItem* TCollection::Add() {
  std::unique_ptr<TObject> obj = FItemClass->Create();
  // The cast is checked while obj still owns the object, so a wrong class is freed when the
  // exception leaves. Ownership moves to the typed pointer only after that.
  auto* item = dynamic_cast<TCollectionItem*>(obj.get());
  if (!item) throw EListError("Cannot make an item of class " + FItemClass->Name());
  obj.release();
  return Add(std::unique_ptr<TCollectionItem>(item));
}

TCollectionItem* TCollection::Add(std::unique_ptr<TCollectionItem> item) {
  // A rejected item is freed with the parameter, so the caller does not get it back.
  if (!item || !item->InheritsFrom(*FItemClass))
    throw EListError("Item does not fit a collection of " + FItemClass->Name());
  // Index() finds the item's place through this link.
  item->FCollection = this;
  FItems.push_back(std::move(item));
  return FItems.back().get();
}

void TCollection::Delete(int index) {
  // Later items move down by one, so indexes held by callers shift.
  if (index >= 0 && index < Count()) FItems.erase(FItems.begin() + index);
}

int TCollection::IndexOf(const TCollectionItem* item) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == item) return static_cast<int>(i);
  return -1;
}

// ---- components

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Frees the owned components from the last to the first. Each is taken off the list and loses
  // its owner before the delete, otherwise its destructor would call RemoveComponent on this list.
  // Reading back() anew on each pass also copes with a child whose destructor removes siblings.
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    FComponents.pop_back();
    c->FOwner = nullptr;
    delete c;
  }
  // A component freed before its owner leaves the owner's list, or the owner would delete it a
  // second time.
  if (FOwner) FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FComponents[static_cast<std::size_t>(index)];
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (CompareText(c->Name(), name, false) == 0) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
  // Inserting a component again under the same owner does nothing, so it cannot be listed, and
  // later freed, twice.
  if (!component || component->FOwner == this) return;
  // Leaving the former owner first keeps the rule that a component stands in one owner's list at
  // most.
  if (component->FOwner) component->FOwner->RemoveComponent(component);
  component->FOwner = this;
  FComponents.push_back(component);
}

// Unlinks without freeing: afterwards the caller must delete the component or give it a new owner.
// One that is not in this list keeps the owner it has.
void TComponent::RemoveComponent(TComponent* component) {
  auto it = std::find(FComponents.begin(), FComponents.end(), component);
  if (it == FComponents.end()) return;
  FComponents.erase(it);
  component->FOwner = nullptr;
}

TControl::~TControl() {
  // Must happen here, because the base destructor frees owned components after FControls is gone.
  // A child control still pointing at this parent would then reach into the destroyed list through
  // SetParent.
  for (TControl* c : FControls) c->FParent = nullptr;
  FControls.clear();
  SetParent(nullptr);
}

void TControl::SetParent(TControl* parent) {
  // Setting the same parent again keeps the control's place among its siblings.
  if (parent == FParent) return;
  if (FParent) {
    auto& v = FParent->FControls;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  FParent = parent;
  if (parent) parent->FControls.push_back(this);
}

// ---- font and pictures

void TFont::Assign(const TPersistent& source) {
  if (const auto* f = dynamic_cast<const TFont*>(&source)) {
    Color = f->Color;
    Name = f->Name;
    Size = f->Size;
    Style = f->Style;
    return;
  }
  TPersistent::Assign(source);
}

namespace {
std::string ReadRest(std::istream& stream) {
  // Stream buffer iterators take the bytes unformatted, so whitespace within picture data is kept.
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}
}  // namespace

void TPicture::SaveToStream(std::ostream& stream) const { stream.write(Data.data(), static_cast<std::streamsize>(Data.size())); }
void TPicture::LoadFromStream(std::istream& stream) { Data = ReadRest(stream); }
void TPicture::Assign(const TPersistent& source) {
  // Pictures and bitmaps hold the same raw bytes, so either can be assigned from the other without
  // conversion.
  if (const auto* p = dynamic_cast<const TPicture*>(&source)) Data = p->Data;
  else if (const auto* b = dynamic_cast<const TBitmap*>(&source)) Data = b->Data;
  else TPersistent::Assign(source);
}

void TBitmap::SaveToStream(std::ostream& stream) const { stream.write(Data.data(), static_cast<std::streamsize>(Data.size())); }
void TBitmap::LoadFromStream(std::istream& stream) { Data = ReadRest(stream); }
void TBitmap::Assign(const TPersistent& source) {
  if (const auto* b = dynamic_cast<const TBitmap*>(&source)) Data = b->Data;
  else if (const auto* p = dynamic_cast<const TPicture*>(&source)) Data = p->Data;
  else TPersistent::Assign(source);
}

}  // namespace rtl

// ---- reflection entries

RTL_CLASS_NAMED(rtl::TList, "TList", rtl::TObject, rtl::creatable)
RTL_END

RTL_CLASS_NAMED(rtl::TCollectionItem, "TCollectionItem", rtl::TPersistent, rtl::creatable)
RTL_END

RTL_CLASS_NAMED(rtl::TCollection, "TCollection", rtl::TPersistent, rtl::creatable)
RTL_END

RTL_CLASS_NAMED(rtl::TComponent, "TComponent", rtl::TPersistent, rtl::creatable)
  .prop("Name", &rtl::TComponent::Name, &rtl::TComponent::SetName)
  .prop("Tag", &rtl::TComponent::Tag)
RTL_END

RTL_CLASS_NAMED(rtl::TControl, "TControl", rtl::TComponent, rtl::creatable)
  .prop("Caption", &rtl::TControl::Caption)
  .prop("Visible", &rtl::TControl::Visible)
RTL_END

RTL_CLASS_NAMED(rtl::TTreeView, "TTreeView", rtl::TControl, rtl::creatable)
RTL_END

RTL_CLASS_NAMED(rtl::TFont, "TFont", rtl::TPersistent, rtl::creatable)
  .prop("Color", &rtl::TFont::Color).as(rtl::TypeKind::Colour, "TColor")
  .prop("Name", &rtl::TFont::Name)
  .prop("Size", &rtl::TFont::Size)
  .prop("Style", &rtl::TFont::Style)
RTL_END

RTL_CLASS_NAMED(rtl::TPicture, "TPicture", rtl::TPersistent, rtl::creatable)
RTL_END

RTL_CLASS_NAMED(rtl::TBitmap, "TBitmap", rtl::TPersistent, rtl::creatable)
RTL_END

RTL_CLASS_NAMED(rtl::TGenericObjectList, "TGenericObjectList", rtl::TObject)
RTL_END

RTL_CLASS_NAMED(rtl::TGenericObjectDictionary, "TGenericObjectDictionary", rtl::TObject)
RTL_END
