/*
 * Moves one click-through overlay over whichever watched control holds the keyboard focus. The
 * application's focusChanged signal picks the target, and the event filter installed by Watch has
 * Follow place the ring again when that target moves, resizes, shows or hides.
 */
#include "window/focus_ring.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPalette>

namespace orbisto {

TFocusRing::TFocusRing(QWidget* pParent) : QWidget(pParent) {
  setObjectName(QStringLiteral("FocusRing"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  hide();
  FConnection = connect(qApp, &QApplication::focusChanged, this,
                        [this](QWidget* /*pOld*/, QWidget* pNow) { FocusChanged(pNow); });
}

TFocusRing::~TFocusRing() {
  // Cut before the members go: a focus change during the base class's teardown would otherwise
  // reach a destroyed FControls.
  disconnect(FConnection);
}

void TFocusRing::Watch(QWidget& pControl) {
  FControls.emplace_back(&pControl);
  pControl.installEventFilter(this);
}

void TFocusRing::FocusChanged(QWidget* pNow) {
  QWidget* target = nullptr;
  for (const QPointer<QWidget>& control : FControls) {
    if (control && pNow != nullptr && (pNow == control || control->isAncestorOf(pNow))) {
      // With nested controls the last one watched wins.
      target = control;
    }
  }
  FTarget = target;
  Follow();
}

// Over the target, on top of everything else of the parent.
void TFocusRing::Follow() {
  if (!FTarget || !FTarget->isVisible() || parentWidget() == nullptr) {
    hide();
    return;
  }
  setGeometry(QRect(FTarget->mapTo(parentWidget(), QPoint(0, 0)), FTarget->size()));
  raise();
  show();
  update();
}

bool TFocusRing::eventFilter(QObject* pObject, QEvent* pEvent) {
  if (pObject == FTarget && (pEvent->type() == QEvent::Move || pEvent->type() == QEvent::Resize ||
                             pEvent->type() == QEvent::Show || pEvent->type() == QEvent::Hide)) {
    Follow();
  }
  return QWidget::eventFilter(pObject, pEvent);
}

void TFocusRing::paintEvent(QPaintEvent* /*pEvent*/) {
  QPainter painter(this);
  QPen pen(palette().color(QPalette::Highlight));
  pen.setWidth(2);
  pen.setJoinStyle(Qt::MiterJoin);
  painter.setPen(pen);
  // The 2-pixel pen is centred on its path, so the inset of 1 keeps it inside: at width 100 it
  // covers 0-2 and 98-100.
  painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

}  // namespace orbisto
