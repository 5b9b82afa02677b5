// A frame that shows which of some controls has the keyboard focus, for controls whose own
// look does not (a table with no frame, a web view).
#pragma once

#include <QPointer>
#include <QWidget>
#include <vector>

namespace orbisto {

class TFocusRing : public QWidget {
 public:
  explicit TFocusRing(QWidget* pParent);
  ~TFocusRing() override;
  TFocusRing(const TFocusRing&) = delete;
  TFocusRing& operator=(const TFocusRing&) = delete;

  // pControl gets the ring while the focus is in it or in a child of it (a web view's
  // page has the focus through a child widget).
  void Watch(QWidget& pControl);
  // The control the ring stands over; null when it is hidden.
  QWidget* Target() const noexcept { return FTarget; }

 protected:
  void paintEvent(QPaintEvent* pEvent) override;
  bool eventFilter(QObject* pObject, QEvent* pEvent) override;

 private:
  void FocusChanged(QWidget* pNow);
  void Follow();

  std::vector<QPointer<QWidget>> FControls;
  QPointer<QWidget> FTarget;
  QMetaObject::Connection FConnection;
};

}  // namespace orbisto
