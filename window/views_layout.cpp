/*
 * Places five widgets side by side at full height: two views of equal width, a rule after each,
 * and a map in the width that is left. Sizes come from the class's constants, not from the
 * widgets' own hints.
 */
#include "window/views_layout.h"

#include <QWidget>
#include <QWidgetItem>
#include <algorithm>

namespace orbisto {

TViewsLayout::TViewsLayout(QWidget* pParent) : QLayout(pParent) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

TViewsLayout::~TViewsLayout() {
  // takeAt hands over ownership and returns null once the list is empty, which ends the loop.
  // Deleting an item does not delete its widget.
  while (QLayoutItem* item = takeAt(0)) {
    delete item;
  }
}

void TViewsLayout::AddViews(QWidget& pMemo, QWidget& pRule, QWidget& pTable, QWidget& pSecondRule,
                            QWidget& pMap) {
  for (QWidget* view : {&pMemo, &pRule, &pTable, &pSecondRule, &pMap}) {
    addWidget(view);
  }
}

void TViewsLayout::addItem(QLayoutItem* pItem) {
  FItems.push_back(pItem);
}

QLayoutItem* TViewsLayout::itemAt(int pIndex) const {
  return pIndex >= 0 && pIndex < FItems.size() ? FItems[pIndex] : nullptr;
}

QLayoutItem* TViewsLayout::takeAt(int pIndex) {
  return pIndex >= 0 && pIndex < FItems.size() ? FItems.takeAt(pIndex) : nullptr;
}

int TViewsLayout::count() const {
  return static_cast<int>(FItems.size());
}

QSize TViewsLayout::sizeHint() const {
  return {2 * (kViewWidth + kRuleWidth) + kMapMinimum.width(), kMapMinimum.height()};
}

QSize TViewsLayout::minimumSize() const {
  return {2 * (kViewMinimum + kRuleWidth) + kMapMinimum.width(), kMapMinimum.height()};
}

void TViewsLayout::setGeometry(const QRect& pRect) {
  QLayout::setGeometry(pRect);
  if (FItems.size() != 5) {
    return;
  }
  const int room = pRect.width() - 2 * kRuleWidth - kMapMinimum.width();
  // At a width of 583, room is 400, so each view gets 200 and the map 173. From 783 up the views
  // stay at 300 and the map grows; below 483 they stay at 150 and the map shrinks.
  const int view = std::clamp(room / 2, kViewMinimum, kViewWidth);
  const int widths[] = {view, kRuleWidth, view, kRuleWidth,
                        std::max(0, pRect.width() - 2 * (view + kRuleWidth))};
  int x = pRect.x();
  for (int i = 0; i < 5; ++i) {
    FItems[i]->setGeometry(QRect(x, pRect.y(), widths[i], pRect.height()));
    x += widths[i];
  }
}

}  // namespace orbisto
