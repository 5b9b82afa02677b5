/*
 * Refuses a key edit that would give two rows the same trimmed name, and otherwise leaves the
 * commit to the base delegate.
 */
#include "window/unique_key_delegate.h"

#include <QLineEdit>

#include "window/text.h"

namespace orbisto {

void TUniqueKeyDelegate::setModelData(QWidget* pEditor, QAbstractItemModel* pModel,
                                      const QModelIndex& pIndex) const {
  const auto* editor = qobject_cast<const QLineEdit*>(pEditor);
  if (editor != nullptr) {
    const std::string name = ui::Trim(ui::ToUTF8(editor->text()));
    for (int row = 0; row < pModel->rowCount(); ++row) {
      // The edited row is skipped, so a key can be committed unchanged or with only its outer
      // blanks altered.
      if (row != pIndex.row() &&
          ui::Trim(ui::ToUTF8(pModel->index(row, pIndex.column()).data().toString())) == name) {
        if (OnRefused) {
          OnRefused(editor->text(), pIndex.data().toString());
        }
        return;
      }
    }
  }
  QStyledItemDelegate::setModelData(pEditor, pModel, pIndex);
}

}  // namespace orbisto
