#pragma once
// The tutorial's video area (370 x 360): the looping video "Tutorial.mp4" (aspect kept, no
// controls), or the still "Tutorial" stretched to the area when there is no video file or no
// media backend; above it a shade, dark at the bottom, and the white caption.
#include <QGraphicsView>
#include <QString>

class QGraphicsPixmapItem;
class QGraphicsRectItem;
class QMediaPlayer;
class QGraphicsVideoItem;

class TutorialVideoView : public QGraphicsView {
  Q_OBJECT

 public:
  // `videoPath` may be empty or name a missing file: the still is shown then.
  explicit TutorialVideoView(const QString& videoPath, QWidget* parent = nullptr);
  ~TutorialVideoView() override;

  bool showsVideo() const { return player_ != nullptr; }
  QString caption() const;

 private:
  void showStill();

  QGraphicsRectItem* stillItem_ = nullptr;
  QMediaPlayer* player_ = nullptr;
  QGraphicsVideoItem* videoItem_ = nullptr;
  QString caption_;
};
