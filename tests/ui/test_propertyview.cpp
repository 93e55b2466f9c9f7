// Property view over the reflection registry.
#include <gtest/gtest.h>

#include <QTreeWidgetItem>

#include <stdexcept>
#include <string>

#include "libloginfo.h"
#include "libxWatch.h"
#include "reflection.h"
#include "support_ui.h"
#include "x.PropertyView.h"

// Builds small reflected objects, shows them in a TPropertyView and compares the rows of the tree
// with the objects. What can appear is decided by the RTL_CLASS and RTL_ENUM tables, not by the
// C++ members, so the expected rows follow the prop entries. The view works on the live object
// through a pointer: a test changes a field, calls Refresh and reads the rows again.
static const auto* kUi = ::testing::AddGlobalTestEnvironment(new uitest::UiEnvironment);

enum class tInspShade { Light, Dark };
RTL_ENUM(tInspShade, "Light", "Dark")

class tInspLeaf : public rtl::TObject {
  RTL_OBJECT(tInspLeaf)
 public:
  std::string Label = "<b>leaf</b>";
  tInspLeaf* Back = nullptr;  // may point up the tree
};

class tInspSample : public rtl::TObject {
  RTL_OBJECT(tInspSample)
 public:
  // The line break makes the two places a value is shown differ: the cell is expected to have a
  // space there, the tooltip the original break.
  std::string Title = "two\nlines";
  std::int32_t Count = 7;
  bool Ready = true;
  tInspShade Shade = tInspShade::Dark;
  tInspLeaf* Leaf = nullptr;
  // Throws on each read, so the view has to catch it; the exception's text is expected as the
  // value, and the rows around it stay.
  std::string Broken() const { throw std::runtime_error("cannot be read now"); }
  void SetSecret(const std::string& v) { FSecret = v; }
  std::string FSecret;
  // Registered with Public visibility instead of the published default, so it must get no row.
  std::int32_t Hidden = 1;
};

RTL_CLASS(tInspLeaf, rtl::TObject)
  .prop("Label", &tInspLeaf::Label)
  .prop("Back", &tInspLeaf::Back)
RTL_END

RTL_CLASS(tInspSample, rtl::TObject)
  .prop("Title", &tInspSample::Title)
  .prop("Count", &tInspSample::Count)
  .prop("Ready", &tInspSample::Ready)
  .prop("Shade", &tInspSample::Shade)
  .prop("Leaf", &tInspSample::Leaf)
  .readonly("Broken", &tInspSample::Broken)
  .prop("Hidden", &tInspSample::Hidden).visibility(rtl::Visibility::Public)
RTL_END

namespace {

// First-column texts of the direct children only, in row order. The top level is read by passing
// the invisible root item.
QStringList Names(const QTreeWidgetItem* parent) {
  QStringList r;
  for (int i = 0; i < parent->childCount(); ++i) r << parent->child(i)->text(0);
  return r;
}

}  // namespace

TEST(PropertyView, ListsPublishedPropertiesInOrderWithTheirTexts) {
  tInspLeaf leaf;
  tInspSample s;
  s.Leaf = &leaf;
  leaf.Back = &leaf;  // a cycle is opened once

  // Declared after the objects it shows, so it is destroyed before them.
  TPropertyView ix;
  ix.SetObject(&s);
  EXPECT_EQ(Names(ix.invisibleRootItem()),
            QStringList({"Title", "Count", "Ready", "Shade", "Leaf", "Broken"}))
      << "published only, declaration order";
  EXPECT_EQ(ix.ValueOf("Title"), "two lines");
  EXPECT_EQ(ix.topLevelItem(0)->toolTip(1), "two\nlines");
  EXPECT_EQ(ix.ValueOf("Count"), "7");
  EXPECT_EQ(ix.ValueOf("Ready"), "True");
  EXPECT_EQ(ix.ValueOf("Shade"), "Dark");
  EXPECT_EQ(ix.ValueOf("Broken"), "cannot be read now");

  // Row 4 is Leaf, counting from Title as row 0.
  const QTreeWidgetItem* leafRow = ix.topLevelItem(4);
  EXPECT_EQ(leafRow->text(1), "(tInspLeaf)");
  ASSERT_EQ(Names(leafRow), QStringList({"Label", "Back"}));
  EXPECT_EQ(leafRow->child(0)->text(1), "<b>leaf</b>") << "kept as plain text";
  EXPECT_EQ(leafRow->child(1)->childCount(), 0) << "an object already on the path is not opened again";

  s.Count = 8;
  // With the pointer null, Refresh has to empty the value and also drop the two child rows that
  // the leaf had.
  s.Leaf = nullptr;
  ix.Refresh();
  EXPECT_EQ(ix.ValueOf("Count"), "8");
  EXPECT_EQ(ix.ValueOf("Leaf"), "");
  EXPECT_EQ(ix.topLevelItem(4)->childCount(), 0);

  ix.SetObject(nullptr);
  EXPECT_EQ(ix.topLevelItemCount(), 0);
}

TEST(PropertyView, ShowsTheDeviceInformationWithoutHeaderRow) {
  TPropertyView ix;
  ix.SetHeaderHeight(0);
  ix.SetObject(&createLogInfo());
  EXPECT_TRUE(ix.isHeaderHidden());
  EXPECT_EQ(ix.topLevelItem(0)->text(0), "DeviceID");
  EXPECT_EQ(ix.ValueOf("DeviceOS"), QString::fromStdString(logInfo->DeviceOS()));
  EXPECT_EQ(ix.topLevelItemCount(),
            static_cast<int>(tLogInfo::StaticClass().PublishedProperties().size()));
}

// The watch object: its dictionary keyed by objects shows each watched object's class
// with its list, the tree that nothing assigns an empty value.
TEST(PropertyView, ShowsTheWatchObjectsDictionaryAndTree) {
  TWatch w;
  tInspSample watched;
  w.AddObject(&watched);
  TPropertyView ix;
  ix.resize(520, 420);
  ix.SetObject(&w);
  const QStringList names = Names(ix.invisibleRootItem());
  ASSERT_GE(names.size(), 2);
  EXPECT_EQ(names.front(), "objects");
  EXPECT_TRUE(names.contains("tv"));
  // One entry per watched object, as the key's class, a colon and the value's class.
  EXPECT_EQ(ix.ValueOf("objects"), "[tInspSample:TStringList]");
  EXPECT_EQ(ix.ValueOf("tv"), "");
  EXPECT_EQ(ix.topLevelItem(0)->toolTip(0), "TDictionary<TObject,TStringList>");
  ix.show();
  uitest::SaveScreenshot(ix, "propertyview_watch");
  EXPECT_TRUE(w.RemoveObject(&watched));
  ix.Refresh();
  EXPECT_EQ(ix.ValueOf("objects"), "[]");
}
