/*
 * Paints the icons it hands out instead of loading picture files. image() picks a painting
 * function by name and keeps the result, while ringFrame() paints a new picture per call, because
 * it depends on the time. Both draw on a pixmap from canvas(), so coordinates are in logical units
 * whatever the pixel density. QPixmap and the unlocked cache tie this code to the GUI thread.
 */
#include "AppImages.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "XActivityIndicatorCircleLineRotateView.h"
#include "XColor.h"

namespace {

constexpr qreal kScale = 2.0;  // drawn for high-density screens too

// canvas(16) has 32 by 32 pixels, but the ratio of 2 lets painters draw in 0 to 16. The fill is
// needed because a new pixmap holds undefined pixels.
QPixmap canvas(int size) {
  QPixmap pixmap(int(size * kScale), int(size * kScale));
  pixmap.setDevicePixelRatio(kScale);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

// A drive seen from the front: a rounded body, a lighter top band and a light at the right.
void drawDrive(QPainter& p, const QRectF& r, const QColor& body, const QColor& light, qreal lightSize = 0) {
  p.setRenderHint(QPainter::Antialiasing);
  const qreal radius = r.height() * 0.18;
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  p.drawRoundedRect(r, radius, radius);
  p.setBrush(XColor::lightenColorByValue(body, 0.12f));
  // The band is made taller by one radius and then cut at its own lower edge, which leaves the
  // upper corners round and that edge straight. For a height of 16 the band is 7.2 and the uncut
  // shape 10.08 high.
  QRectF band(r.left(), r.top(), r.width(), r.height() * 0.45);
  QPainterPath top;
  top.addRoundedRect(band.adjusted(0, 0, 0, radius), radius, radius);
  QPainterPath clip;
  clip.addRect(band);
  p.drawPath(top.intersected(clip));
  // Without a given size the light follows the height. The small disk, 10 high, would get 1.8, so
  // it asks for 3.6.
  const qreal d = lightSize > 0 ? lightSize : r.height() * 0.18;
  p.setBrush(light);
  // The light's centre is a quarter of the height from the right and 0.3 from the bottom: 26, 19.2
  // for the list drive.
  p.drawEllipse(QRectF(r.right() - r.height() * 0.25 - d / 2, r.bottom() - r.height() * 0.3 - d / 2, d, d));
}

QPixmap statusIcon() {
  // One colour on transparency, like a template image: a drive outline with an arrow of writing.
  QPixmap pm = canvas(18);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(0x30, 0x30, 0x30);
  p.setPen(QPen(ink, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(1.8, 6.3, 14.4, 8.4), 2, 2);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawEllipse(QRectF(12, 10.5, 2.2, 2.2));
  p.drawRect(QRectF(4, 10.8, 5, 1.6));
  QPainterPath arrow;
  arrow.moveTo(9, 0.8);
  arrow.lineTo(13, 4.6);
  arrow.lineTo(5, 4.6);
  arrow.closeSubpath();
  p.drawPath(arrow);
  return pm;
}

QPixmap ejectIcon() {
  QPixmap pm = canvas(16);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x40, 0x40, 0x40));
  QPainterPath tri;
  tri.moveTo(8, 2.5);
  tri.lineTo(14, 9);
  tri.lineTo(2, 9);
  tri.closeSubpath();
  p.drawPath(tri);
  p.drawRoundedRect(QRectF(2, 11, 12, 2.5), 0.8, 0.8);
  return pm;
}

QPixmap smallDisk(bool mounted) {
  QPixmap pm = canvas(16);
  QPainter p(&pm);
  // Mounted: a bright green light that shows at this size too.
  drawDrive(p, QRectF(0.5, 3, 15, 10), QColor(0x70, 0x74, 0x7a), mounted ? QColor(0x2e, 0xe0, 0x5a) : QColor(0xc8, 0xc8, 0xc8),
            3.6);
  return pm;
}

QPixmap listDisk(bool ntfs, bool mounted) {
  QPixmap pm = canvas(32);
  QPainter p(&pm);
  const QColor body = ntfs ? XColor::colorWithHex("#4D90E2") : QColor(0x8a, 0x8f, 0x96);
  if (!mounted)
    p.setOpacity(0.45);
  drawDrive(p, QRectF(2, 8, 28, 16), body, mounted ? QColor(0x3c, 0xe8, 0x6a) : QColor(0xe0, 0xe0, 0xe0));
  if (ntfs) {
    // Opacity stays set on the painter, so it is raised again here: the letters of an unmounted
    // drive are fainter than usual but stand out from its body.
    p.setOpacity(mounted ? 1.0 : 0.6);
    QFont font;
    // A pixel size, not points, keeps the letters inside the drive whatever the screen's DPI.
    font.setPixelSize(6);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(4, 17, 18, 7), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("NTFS"));
  }
  return pm;
}

QPixmap productIcon() {
  QPixmap pm = canvas(128);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 128);
  g.setColorAt(0, XColor::colorWithHex("#5DA0F2"));
  g.setColorAt(1, XColor::colorWithHex("#2F6FC0"));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);
  drawDrive(p, QRectF(26, 46, 76, 40), QColor(0xf4, 0xf6, 0xf8), QColor(0x3c, 0xc8, 0x5a));
  return pm;
}

}  // namespace

namespace AppImages {

QIcon image(const QString& name) {
  // Filled as names are asked for and kept until the program ends. An unknown name gives an empty
  // icon and is not stored.
  static QHash<QString, QIcon> cache;
  if (auto it = cache.constFind(name); it != cache.constEnd())
    return *it;
  QPixmap pm;
  if (name == QLatin1String("status_icon"))
    pm = statusIcon();
  else if (name == QLatin1String("eject"))
    pm = ejectIcon();
  else if (name == QLatin1String("disk"))
    pm = smallDisk(false);
  else if (name == QLatin1String("disk_mounted"))
    pm = smallDisk(true);
  else if (name == QLatin1String("ntfsDisk"))
    pm = listDisk(true, true);
  else if (name == QLatin1String("ntfsDisk_Unmounted"))
    pm = listDisk(true, false);
  else if (name == QLatin1String("physicalDisk"))
    pm = listDisk(false, true);
  else if (name == QLatin1String("physicalDisk_Unmounted"))
    pm = listDisk(false, false);
  else if (name == QLatin1String("product_icon"))
    pm = productIcon();
  else
    return QIcon();
  QIcon icon(pm);
  cache.insert(name, icon);
  return icon;
}

// Not cached; the caller passes the time since the ring began and gets the picture for that
// moment.
QIcon ringFrame(double elapsed, int size) {
  const auto frame = XActivityIndicatorCircleLineRotateView::frameAt(elapsed, 1.5);
  QPixmap pm = canvas(size);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(Qt::red, 2);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // The pen is 2 wide and reaches 1 beyond the path, so an inset of 1.5 keeps the ring whole.
  const QRectF r(1.5, 1.5, size - 3, size - 3);
  // From the top, clockwise; Qt counts angles counter-clockwise in sixteenths of a degree.
  const double start = 90 - frame.rotationDegrees - frame.strokeStart * 360;
  // Negative means clockwise. With no rotation and a stroke from 0 to 0.25, start is 90 and span
  // -90, the quarter from the top to the right, passed on as 1440 and -1440.
  const double span = -(frame.strokeEnd - frame.strokeStart) * 360;
  // An arc of half a degree or less is left out, and the frame stays empty; the round caps would
  // show it as a dot.
  if (span < -0.5)
    p.drawArc(r, int(start * 16), int(span * 16));
  return QIcon(pm);
}

}  // namespace AppImages
