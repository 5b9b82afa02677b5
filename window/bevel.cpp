/*
 * Paints a two-pixel groove in the palette's Dark and Light colours, leaving the rest of the
 * widget to its background.
 */
#include "window/bevel.h"

#include <QPainter>
#include <QPalette>

namespace orbisto {

TBevel::TBevel(TShape pShape, QWidget* pParent) : QFrame(pParent), FShape(pShape) {}

void TBevel::paintEvent(QPaintEvent* /*pEvent*/) {
  QPainter painter(this);
  const QPalette& colours = palette();
  if (FShape == TShape::LeftLine) {
    painter.setPen(colours.color(QPalette::Dark));
    // Coordinates are inclusive, so a bevel 50 high is drawn from row 0 to 49.
    painter.drawLine(0, 0, 0, height() - 1);
    painter.setPen(colours.color(QPalette::Light));
    painter.drawLine(1, 0, 1, height() - 1);
  } else {
    painter.setPen(colours.color(QPalette::Dark));
    painter.drawLine(0, 0, width() - 1, 0);
    painter.setPen(colours.color(QPalette::Light));
    painter.drawLine(0, 1, width() - 1, 1);
  }
}

}  // namespace orbisto
