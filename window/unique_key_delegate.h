// The key column's editor delegate: keys may be renamed, never to a name another row has.
#pragma once

#include <QString>
#include <QStyledItemDelegate>
#include <functional>

namespace orbisto {

// Commits a key only when no other row of the table has that name. Names are compared
// trimmed, as the lookup reads them: "ip " and "ip" are one key.
class TUniqueKeyDelegate : public QStyledItemDelegate {
 public:
  // Told of a refused name and the name the row keeps, after the refusal.
  std::function<void(const QString& pName, const QString& pKept)> OnRefused;

  void setModelData(QWidget* pEditor, QAbstractItemModel* pModel,
                    const QModelIndex& pIndex) const override;
};

}  // namespace orbisto
