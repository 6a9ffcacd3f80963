#pragma once
// A plain text label: no bezel, no background, not editable, not selectable, never rich text.
// By default each line is cut at the tail with "…" when it does not fit; with word wrap on, the
// text wraps at word boundaries, and inside a word too long for a line. A label that cuts its text
// shows the whole of it as its tooltip (unless a tooltip of its own was set).
#include <QColor>
#include <QString>
#include <QWidget>

class XLabel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText)

 public:
  explicit XLabel(QWidget* parent = nullptr);
  explicit XLabel(const QString& text, QWidget* parent = nullptr);

  // Always plain text: markup and "&" show as written.
  QString text() const { return text_; }
  void setText(const QString& text);

  // An invalid colour (the default) uses the palette's text colour.
  QColor textColor() const { return textColor_; }
  void setTextColor(const QColor& color);

  // Horizontal and vertical placement of the text block; left and vertically centred by default.
  Qt::Alignment alignment() const { return alignment_; }
  void setAlignment(Qt::Alignment alignment);

  bool wordWrap() const { return wordWrap_; }
  void setWordWrap(bool on);

  // The lines as drawn at the current width, joined by "\n" (cut lines end in "…").
  QString displayedText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wordWrap_; }
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QStringList lines(qreal width) const;

  QString text_;
  QColor textColor_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  bool wordWrap_ = false;
};
