// TPropertyView: a read-only property view. It lists the published properties of
// any object of the reflection registry, in declaration order, as rows (Name, Value); a
// property that holds an object has that object's properties as child rows (a few levels
// deep, each object once on a path). Values are the registry's text forms, shown as plain
// text; a property that cannot be read shows the reason in its value column.
//
//   TPropertyView ix;
//   ix.SetHeaderHeight(0);        // no column header row
//   ix.SetObject(logInfo);        // lists its properties now
//   ix.Refresh();                 // reads them again
#pragma once

#include <QTreeWidget>

#include <set>
#include <string>

namespace rtl {
class TObject;
}

class TPropertyView : public QTreeWidget {
  Q_OBJECT
 public:
  explicit TPropertyView(QWidget* parent = nullptr);

  // The object shown (nullptr: none); lists its properties.
  void SetObject(const rtl::TObject* aObject);
  const rtl::TObject* Object() const { return FObject; }
  // Reads every property again (keeps which rows are expanded).
  void Refresh();
  // Height of the column header row; 0 hides it.
  void SetHeaderHeight(int aHeight);

  // The value text of the first row with that property name at the top level ("" when
  // there is none).
  QString ValueOf(const QString& aName) const;

  // How deep object properties are opened (levels below the shown object).
  static constexpr int kMaxDepth = 3;

 private:
  void AddProperties(QTreeWidgetItem* aParent, const rtl::TObject* aObject, int aDepth,
                     std::set<const rtl::TObject*>& aPath);
  const rtl::TObject* FObject = nullptr;
};
