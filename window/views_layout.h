// Panel2's views side by side as the form docks them: the memo and the table at their
// designed width on the left, a rule after each, the map filling the rest. In a window
// narrower than designed the map keeps its designed width first; the memo and the table give
// up theirs alike, down to a minimum, which with the map's sets the layout's own.
#pragma once

#include <QLayout>
#include <QList>
#include <QSize>

namespace orbisto {

class TViewsLayout : public QLayout {
 public:
  static constexpr int kViewWidth = 300;         // the memo's and the table's designed width
  static constexpr int kViewMinimum = 150;       // what each keeps at least
  static constexpr int kRuleWidth = 5;           // each bevel
  static constexpr QSize kMapMinimum{173, 173};  // the map's width at the designed size

  explicit TViewsLayout(QWidget* pParent);
  ~TViewsLayout() override;
  TViewsLayout(const TViewsLayout&) = delete;
  TViewsLayout& operator=(const TViewsLayout&) = delete;

  // In the form's order: memo panel, rule, table panel, rule, map.
  void AddViews(QWidget& pMemo, QWidget& pRule, QWidget& pTable, QWidget& pSecondRule,
                QWidget& pMap);

  void addItem(QLayoutItem* pItem) override;
  QLayoutItem* itemAt(int pIndex) const override;
  QLayoutItem* takeAt(int pIndex) override;
  int count() const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& pRect) override;

 private:
  QList<QLayoutItem*> FItems;
};

}  // namespace orbisto
