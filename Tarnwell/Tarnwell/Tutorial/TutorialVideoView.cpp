/*
 * Builds a fixed 370 x 360 scene in three layers: a looping video or a still at z 0, a translucent
 * shade at z 1 and the caption at z 2. The video is tried only when the path names an existing
 * file. Otherwise, or once the player reports an error or invalid media, showStill() takes the
 * player and its item away and puts the still in their place. A null player_ therefore marks the
 * still, which is what showsVideo() reads.
 */
#include "TutorialVideoView.h"

#include <QFileInfo>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsVideoItem>
#include <QLinearGradient>
#include <QMediaPlayer>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextOption>

#include "TutorialImageView.h"
#include "TutorialTexts.h"
#include "XColor.h"

namespace {

constexpr int kWidth = 370;
constexpr int kHeight = 360;

// The still, drawn from its SVG at whatever scale the view has.
class StillItem : public QGraphicsRectItem {
 public:
  StillItem() : QGraphicsRectItem(0, 0, kWidth, kHeight) {
    setPen(Qt::NoPen);
    // With an empty path the renderer stays invalid, paint() draws nothing and the white scene
    // background shows.
    const QString path = TutorialImageView::resourceOf(QStringLiteral("Tutorial"));
    if (!path.isEmpty())
      svg_.load(path);
  }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    if (svg_.isValid())
      svg_.render(painter, rect());
  }

 private:
  QSvgRenderer svg_;
};

// White caption text, centred and wrapped in its frame.
class CaptionItem : public QGraphicsItem {
 public:
  CaptionItem(const QString& text, const QRectF& frame) : text_(text), frame_(frame) {}
  QRectF boundingRect() const override { return frame_; }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    QFont font;
    font.setFamilies({QStringLiteral("Helvetica Neue"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(15);
    painter->setFont(font);
    painter->setPen(Qt::white);
    QTextOption option(Qt::AlignCenter);
    // Chinese text has few spaces, so a line may also break between characters when no word
    // boundary fits.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    painter->drawText(frame_, text_, option);
  }

 private:
  QString text_;
  QRectF frame_;
};

}  // namespace

TutorialVideoView::TutorialVideoView(const QString& videoPath, QWidget* parent) : QGraphicsView(parent) {
  setObjectName(QStringLiteral("playerView"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
  setFocusPolicy(Qt::NoFocus);
  auto* scene = new QGraphicsScene(0, 0, kWidth, kHeight, this);
  scene->setBackgroundBrush(Qt::white);
  setScene(scene);
  // Scene and view have the same size, and the view has no frame to take pixels from it, so one
  // scene unit is one pixel and nothing scrolls.
  setSceneRect(0, 0, kWidth, kHeight);
  setFixedSize(kWidth, kHeight);

  if (!videoPath.isEmpty() && QFileInfo(videoPath).isFile()) {
    player_ = new QMediaPlayer(this);
    videoItem_ = new QGraphicsVideoItem;
    videoItem_->setSize(QSizeF(kWidth, kHeight));
    videoItem_->setAspectRatioMode(Qt::KeepAspectRatio);
    scene->addItem(videoItem_);
    player_->setVideoOutput(videoItem_);
    player_->setLoops(QMediaPlayer::Infinite);
    // Both handlers are connected before setSource(), so that a failure while loading also reaches
    // them.
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
      if (error != QMediaPlayer::NoError)
        showStill();
    });
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
      if (status == QMediaPlayer::InvalidMedia)
        showStill();
    });
    player_->setSource(QUrl::fromLocalFile(QFileInfo(videoPath).absoluteFilePath()));
    if (player_->error() != QMediaPlayer::NoError || !player_->isAvailable())
      showStill();
    else
      player_->play();
  } else {
    showStill();
  }

  // The shade: #666666 at the bottom, #EEEEEE (alpha 0.5) at 30% up, #FFFFFF (alpha 0.1) at the
  // top, the whole at opacity 0.6.
  auto* shade = new QGraphicsRectItem(0, 0, kWidth, kHeight);
  // The gradient runs upwards from y = 360 to y = 0, so the stop at 0.3 lies 108 px above the
  // bottom, at y = 252.
  QLinearGradient gradient(0, kHeight, 0, 0);
  gradient.setColorAt(0.0, XColor::colorWithHex(QStringLiteral("#666666"), 1.0));
  gradient.setColorAt(0.3, XColor::colorWithHex(QStringLiteral("#EEEEEE"), 0.5));
  gradient.setColorAt(1.0, XColor::colorWithHex(QStringLiteral("#FFFFFF"), 0.1));
  shade->setBrush(gradient);
  shade->setPen(Qt::NoPen);
  shade->setOpacity(0.6);
  shade->setZValue(1);
  scene->addItem(shade);

  caption_ = TL("Tarnwell将会常驻于您的状态栏中，点击图标即可使用");
  // The top is 360 - 20 - 52 = 288, which leaves 20 px below the caption; 47.5 + 275 = 322.5
  // leaves 47.5 px on either side.
  auto* caption = new CaptionItem(caption_, QRectF(47.5, kHeight - 20 - 52, 275, 52));
  caption->setZValue(2);
  scene->addItem(caption);
}

TutorialVideoView::~TutorialVideoView() {
  // Playback ends while the scene and the video item it draws into still exist.
  if (player_)
    player_->stop();
}

QString TutorialVideoView::caption() const {
  return caption_;
}

void TutorialVideoView::showStill() {
  if (player_) {
    // Disconnecting first keeps the calls below from entering showStill() again. The player may be
    // the sender of the signal being handled, so it is freed by deleteLater() and not at once.
    player_->disconnect(this);
    player_->stop();
    player_->setVideoOutput(nullptr);
    player_->deleteLater();
    player_ = nullptr;
  }
  if (videoItem_) {
    // Deleting a graphics item also takes it out of its scene.
    delete videoItem_;
    videoItem_ = nullptr;
  }
  if (!stillItem_) {
    stillItem_ = new StillItem;
    // The still may be added after the shade and the caption; its lower z keeps it beneath them.
    stillItem_->setZValue(0);
    scene()->addItem(stillItem_);
  }
}
