// A rule drawn as a lowered line, standing in for a form's bevel control.
#pragma once

#include <QFrame>
#include <cstdint>

namespace orbisto {

// A rule drawn as a lowered line along the left or the top edge of its rectangle.
class TBevel : public QFrame {
 public:
  enum class TShape : std::uint8_t { LeftLine, TopLine };
  TBevel(TShape pShape, QWidget* pParent);

 protected:
  void paintEvent(QPaintEvent* pEvent) override;

 private:
  TShape FShape;
};

}  // namespace orbisto
