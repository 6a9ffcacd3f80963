/*
 * Paints either a named SVG from the compiled-in resources or an icon, scaled to the widget.
 */
#include "TutorialImageView.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

// The images are compiled into this static library: registered on first use.
static void initTutorialResources() {
  // The static makes the registration run once. Q_INIT_RESOURCE may not be used inside a
  // namespace, so this is a plain static function.
  static const bool done = [] {
    Q_INIT_RESOURCE(Tutorial);
    return true;
  }();
  (void)done;
}

TutorialImageView::TutorialImageView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QString TutorialImageView::resourceOf(const QString& name) {
  initTutorialResources();
  const QString path = QStringLiteral(":/tutorial/%1.svg").arg(name);
  return QFile::exists(path) ? path : QString();
}

bool TutorialImageView::setImageNamed(const QString& name) {
  // The old image goes first, so an unknown name leaves no SVG behind; an icon set earlier then
  // shows again.
  delete svg_;
  svg_ = nullptr;
  const QString path = resourceOf(name);
  if (!path.isEmpty()) {
    svg_ = new QSvgRenderer(path, this);
    // A resource that exists but cannot be parsed counts as no image.
    if (!svg_->isValid()) {
      delete svg_;
      svg_ = nullptr;
    }
  }
  update();
  return svg_ != nullptr;
}

void TutorialImageView::setIcon(const QIcon& icon) {
  icon_ = icon;
  update();
}

bool TutorialImageView::hasImage() const {
  return svg_ || !icon_.isNull();
}

void TutorialImageView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // The SVG wins when both are set.
  if (svg_) {
    svg_->render(&painter, QRectF(rect()));
    return;
  }
  if (!icon_.isNull())
    painter.drawPixmap(rect(), icon_.pixmap(size(), devicePixelRatioF()));
}
