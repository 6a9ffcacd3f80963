#pragma once
// An image view: draws an icon, or one of the tutorial's own SVG images ("plugin", "Tutorial",
// "close"), stretched to its frame. Without an image it draws nothing.
#include <QIcon>
#include <QString>
#include <QWidget>

class QSvgRenderer;

class TutorialImageView : public QWidget {
  Q_OBJECT

 public:
  explicit TutorialImageView(QWidget* parent = nullptr);

  // One of the tutorial's images by name; false (and no image) when there is none of that name.
  bool setImageNamed(const QString& name);
  void setIcon(const QIcon& icon);
  bool hasImage() const;

  // The SVG resource of an image name ("" when none).
  static QString resourceOf(const QString& name);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSvgRenderer* svg_ = nullptr;
  QIcon icon_;
};
