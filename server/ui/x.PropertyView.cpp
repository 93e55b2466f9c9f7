/*
 * Lists an object's published properties as tree rows by walking its class information
 * recursively. A refresh remembers the open rows by their path of names, rebuilds the tree from
 * the object and opens the same paths again. The object is held by a bare pointer that is read on
 * each refresh, so it must stay alive while it is set.
 */
#include "x.PropertyView.h"

#include <QHeaderView>

#include <functional>

#include <exception>

#include "reflection.h"
#include "x.Theme.h"

namespace {

// One line for the value column: line breaks become spaces (the tool tip keeps them).
QString OneLine(const QString& s) {
  QString r = s;
  // The pair is replaced first so that a Windows line break gives one space: "a\r\nb" becomes "a
  // b", not "a  b".
  r.replace("\r\n", " ").replace('\r', ' ').replace('\n', ' ');
  return r;
}

}  // namespace

TPropertyView::TPropertyView(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(2);
  setHeaderLabels({"Name", "Value"});
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  setAlternatingRowColors(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFocusPolicy(Qt::NoFocus);
  setIndentation(14);
  header()->setStretchLastSection(true);
  header()->setSectionResizeMode(0, QHeaderView::Interactive);
  setTextElideMode(Qt::ElideRight);
}

void TPropertyView::SetObject(const rtl::TObject* aObject) {
  FObject = aObject;
  Refresh();
}

void TPropertyView::SetHeaderHeight(int aHeight) {
  if (aHeight <= 0) {
    setHeaderHidden(true);
  } else {
    setHeaderHidden(false);
    header()->setFixedHeight(aHeight);
  }
}

void TPropertyView::Refresh() {
  // Which rows are open, by their path of names.
  std::set<QString> open;
  // Must run before clear(), which deletes the items. A path looks like "/Owner/Name"; siblings
  // with equal names share one path and so open together.
  std::function<void(QTreeWidgetItem*, const QString&)> collect = [&](QTreeWidgetItem* it,
                                                                        const QString& path) {
    for (int i = 0; i < it->childCount(); ++i) {
      QTreeWidgetItem* c = it->child(i);
      const QString p = path + "/" + c->text(0);
      if (c->isExpanded()) open.insert(p);
      collect(c, p);
    }
  };
  collect(invisibleRootItem(), QString());

  clear();
  if (FObject) {
    // Starts with the shown object itself, so a property leading back to it is not opened again.
    std::set<const rtl::TObject*> path{FObject};
    AddProperties(invisibleRootItem(), FObject, 0, path);
  }

  std::function<void(QTreeWidgetItem*, const QString&)> reopen = [&](QTreeWidgetItem* it,
                                                                       const QString& p0) {
    for (int i = 0; i < it->childCount(); ++i) {
      QTreeWidgetItem* c = it->child(i);
      const QString p = p0 + "/" + c->text(0);
      if (open.count(p)) c->setExpanded(true);
      reopen(c, p);
    }
  };
  reopen(invisibleRootItem(), QString());
  resizeColumnToContents(0);
  setColumnWidth(0, columnWidth(0) + 16);
}

void TPropertyView::AddProperties(QTreeWidgetItem* aParent, const rtl::TObject* aObject,
                                     int aDepth, std::set<const rtl::TObject*>& aPath) {
  for (const rtl::MemberInfo* p : aObject->ClassType().PublishedProperties()) {
    if (!p->IsReadable()) continue;
    auto* row = new QTreeWidgetItem(aParent);
    row->setText(0, QString::fromStdString(p->Name));
    row->setToolTip(0, QString::fromStdString(p->Type.Name()));
    QString text;
    const rtl::TObject* child = nullptr;
    // The guard is per property: one that throws shows its message in the offline colour, and the
    // loop goes on to the next.
    try {
      if (p->Type.Kind == rtl::TypeKind::Object) {
        const rtl::Variant v = p->GetValue(aObject);
        child = v.IsObject() ? v.ToObject() : nullptr;
        text = child ? "(" + QString::fromStdString(child->ClassName()) + ")" : QString();
      } else {
        text = QString::fromStdString(p->GetText(aObject));
      }
    } catch (const std::exception& e) {
      text = QString::fromStdString(e.what());
      row->setForeground(1, theme::kOffline);
    }
    row->setText(1, OneLine(text));
    row->setToolTip(1, text);
    // The shown object is depth 0, so objects at depths 1 to 3 get child rows and one at depth 4
    // shows just its class name. The same limit to a name applies to an object already on the
    // path, which ends cycles such as A to B to A.
    if (child && aDepth < kMaxDepth && !aPath.count(child)) {
      aPath.insert(child);
      AddProperties(row, child, aDepth + 1, aPath);
      // Removed again on the way back, so the same object may be opened in a sibling branch.
      aPath.erase(child);
    }
  }
}

// Answers the column text, in which line breaks are already spaces.
QString TPropertyView::ValueOf(const QString& aName) const {
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (topLevelItem(i)->text(0) == aName) return topLevelItem(i)->text(1);
  return QString();
}
