/*
 * Lays out and paints plain text without a rich-text engine. The private lines() turns the text
 * into the rows to show for a width; painting, displayedText and heightForWidth go through it, so
 * they agree on where the text breaks. Setters that change the size needed call updateGeometry
 * besides update, the others only repaint.
 */
#include "XLabel.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

#include <cmath>

XLabel::XLabel(QWidget* parent) : XLabel(QString(), parent) {}

XLabel::XLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(text);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// An unchanged text returns early and costs no new layout pass.
void XLabel::setText(const QString& text) {
  if (text == text_)
    return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void XLabel::setTextColor(const QColor& color) {
  textColor_ = color;
  update();
}

void XLabel::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void XLabel::setWordWrap(bool on) {
  wordWrap_ = on;
  QSizePolicy policy = sizePolicy();
  // Keeps the size policy in step with hasHeightForWidth(), which answers wordWrap_.
  policy.setHeightForWidth(on);
  setSizePolicy(policy);
  updateGeometry();
  update();
}

// Each "\n" starts a paragraph. Without wrapping a paragraph gives exactly one row, cut if need
// be; with wrapping it gives one or more.
QStringList XLabel::lines(qreal width) const {
  QStringList out;
  const QFontMetricsF fm(font());
  const QStringList paragraphs = text_.split(QLatin1Char('\n'));
  for (const QString& paragraph : paragraphs) {
    if (!wordWrap_) {
      out << fm.elidedText(paragraph, Qt::ElideRight, width);
      continue;
    }
    QTextLayout layout(paragraph, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    bool any = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width must be set before textStart and textLength are read: setting it is what fills
      // the line with text.
      line.setLineWidth(width);
      QString piece = paragraph.mid(line.textStart(), line.textLength());
      // The blank a line was broken at is not part of what is shown (it would shift centring).
      while (!piece.isEmpty() && piece.back().isSpace())
        piece.chop(1);
      out << piece;
      any = true;
    }
    layout.endLayout();
    // A paragraph that produced no line still counts as one empty row, so blank lines keep their
    // height.
    if (!any)
      out << QString();
  }
  return out;
}

QString XLabel::displayedText() const {
  return lines(contentsRect().width()).join(QLatin1Char('\n'));
}

// Measures the text unwrapped: the widest paragraph by one line spacing per paragraph. With word
// wrap on, the height for a narrower width comes from heightForWidth.
QSize XLabel::sizeHint() const {
  const QFontMetricsF fm(font());
  qreal width = 0;
  const QStringList paragraphs = text_.split(QLatin1Char('\n'));
  for (const QString& paragraph : paragraphs)
    width = std::max(width, fm.horizontalAdvance(paragraph));
  const QMargins m = contentsMargins();
  return QSize(int(std::ceil(width)) + m.left() + m.right(),
               int(std::ceil(fm.lineSpacing() * paragraphs.size())) + m.top() + m.bottom());
}

QSize XLabel::minimumSizeHint() const {
  // A label may be narrower than its text: that is what the tail cut is for.
  const QFontMetricsF fm(font());
  return QSize(0, int(std::ceil(fm.height())));
}

int XLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  const QFontMetricsF fm(font());
  // The side margins come off before wrapping, to match the contentsRect width used in painting.
  // At width 200 with margins of 10 the text wraps at 180; three rows of spacing 18 then need 54
  // plus the top and bottom margins.
  const qsizetype n = lines(width - m.left() - m.right()).size();
  return int(std::ceil(fm.lineSpacing() * n)) + m.top() + m.bottom();
}

bool XLabel::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
    // Only a cut text needs one: the rest is there to read.
    const auto* help = static_cast<QHelpEvent*>(event);
    if (displayedText() != text_)
      QToolTip::showText(help->globalPos(), text_, this);
    else
      QToolTip::hideText();
    return true;
  }
  return QWidget::event(event);
}

void XLabel::paintEvent(QPaintEvent*) {
  const QRectF area = contentsRect();
  const QStringList shown = lines(area.width());
  const QFontMetricsF fm(font());
  const qreal lineHeight = fm.lineSpacing();
  // Line spacing includes the leading, which the last row does not need below it. Three rows of
  // spacing 18 with leading 2 make 52, so in an area 100 high a centred block starts 24 down.
  const qreal blockHeight = lineHeight * shown.size() - fm.leading();

  qreal y = area.top();
  if (alignment_ & Qt::AlignBottom)
    y = area.bottom() - blockHeight;
  else if (alignment_ & Qt::AlignVCenter)
    y = area.top() + (area.height() - blockHeight) / 2;

  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(textColor_.isValid() ? textColor_ : palette().color(foregroundRole()));
  // Only the horizontal part goes to drawText, since y already holds the vertical placement.
  const Qt::Alignment horizontal = alignment_ & Qt::AlignHorizontal_Mask;
  for (const QString& line : shown) {
    painter.drawText(QRectF(area.left(), y, area.width(), lineHeight),
                     int(horizontal | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip), line);
    y += lineHeight;
  }
}

void XLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    updateGeometry();
    update();
  }
  QWidget::changeEvent(event);
}
