/*
 * Shows a check or erase as a dialog with a bar, a status line, a log and one button. Each step
 * goes through draw(), which updates the stored state, then the labels and button, then the log. A
 * step with `reset` starts a run; after completion or failure, further steps are ignored until the
 * next reset. While the run waits for the drive, setWaiting() lets the user close the dialog
 * early. The log is kept as plain text and turned into HTML each time it is shown.
 */
#include "ProgressSheet.h"

#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBrowser>

#include "AppTexts.h"
#include "DriveTexts.h"
#include "XButton.h"
#include "XColor.h"
#include "XLabel.h"
#include "XTexts.h"

namespace {

constexpr int kWidth = 460;
constexpr int kHeight = 320;

// The log as HTML: the text escaped, line breaks kept, and every web address a link.
QString LogHtml(const QString& text) {
  // An address runs up to the next white space, angle bracket or double quote.
  static const QRegularExpression address(QStringLiteral("https?://[^\\s<>\"]+"));
  QString html;
  qsizetype at = 0;
  for (auto it = address.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    // Matching is done on the raw text and each piece is escaped once, on its own. Escaping first
    // would put entities into the addresses; not escaping would let tool output such as "a<b" be
    // read as markup.
    html += text.mid(at, match.capturedStart() - at).toHtmlEscaped();
    const QString url = match.captured().toHtmlEscaped();
    html += QStringLiteral("<a href=\"%1\">%1</a>").arg(url);
    at = match.capturedEnd();
  }
  html += text.mid(at).toHtmlEscaped();
  return QStringLiteral("<div style=\"white-space: pre-wrap\">") + html + QStringLiteral("</div>");
}

}  // namespace

ProgressSheet::ProgressSheet(Kind kind, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), kind_(kind) {
  setObjectName(kind == Kind::Check ? QStringLiteral("firstAidSheet") : QStringLiteral("eraseSheet"));
  // The children are placed by fixed coordinates without a layout, so the size must not change.
  setFixedSize(kWidth, kHeight);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, XColor::colorWithHex("#F6F6F6"));
  setPalette(pal);

  lbTitle_ = new XLabel(L(kind == Kind::Check ? "check and repair disk in progress" : "erase disk and format ntfs disk"),
                        this);
  lbTitle_->setObjectName(QStringLiteral("lbTitle"));
  QFont titleFont = lbTitle_->font();
  titleFont.setPointSizeF(14);
  titleFont.setBold(true);
  lbTitle_->setFont(titleFont);
  lbTitle_->setGeometry(20, 14, 420, 26);

  lbSubtitle_ = new XLabel(L("preparing"), this);
  lbSubtitle_->setObjectName(QStringLiteral("lbSubtitle"));
  lbSubtitle_->setTextColor(XColor::colorWithHex("#666666"));
  lbSubtitle_->setGeometry(20, 40, 420, 20);

  bar_ = new QProgressBar(this);
  bar_->setObjectName(kind == Kind::Check ? QStringLiteral("firstAidProgress") : QStringLiteral("eraseProgress"));
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  bar_->setGeometry(20, 70, 420, 8);
  bar_->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 4px; background: #DDDDDD; }"
                                     "QProgressBar::chunk { border-radius: 4px; background: #4D90E2; }"));

  lbProgressInfo_ = new XLabel(this);
  lbProgressInfo_->setObjectName(QStringLiteral("lbProgressInfo"));
  lbProgressInfo_->setGeometry(20, 84, 420, 22);

  detail_ = new QTextBrowser(this);
  detail_->setObjectName(kind == Kind::Check ? QStringLiteral("tvDetailInfo") : QStringLiteral("tvProgressDetailInfo"));
  // Links open in the system's browser; otherwise the text view would try to load them in place of
  // the log.
  detail_->setOpenExternalLinks(true);
  detail_->setGeometry(20, 110, 420, 150);

  btnOK_ = new XButton(L("complete"), this);
  btnOK_->setObjectName(QStringLiteral("btnOK"));
  btnOK_->setBackgroundColor(XColor::colorWithHex("#4D90E2"));
  btnOK_->setCornerRadius(4);
  // Keeps a margin of 20 to the right and bottom edges: x is 460 - 20 - 110 = 330 and y is 320 -
  // 20 - 32 = 268.
  btnOK_->setGeometry(kWidth - 20 - 110, kHeight - 20 - 32, 110, 32);
  btnOK_->setEnabled(false);
  connect(btnOK_, &XButton::clicked, this, &ProgressSheet::close_click);
}

void ProgressSheet::showLog() {
  // Blank lines at the end show nothing: they would only push the first line out of a log that
  // fits (the erase's "Formatted!" is followed by five of them).
  QString shown = log_;
  // Trims the copy, so log_ keeps its line breaks for the text that is added later.
  while (shown.endsWith(QLatin1Char('\n')))
    shown.chop(1);
  detail_->setHtml(LogHtml(shown));
  // After setHtml, which replaces the document, so that the newest line is in view.
  detail_->verticalScrollBar()->setValue(detail_->verticalScrollBar()->maximum());
}

void ProgressSheet::draw(const ProgressStep& step, const QString& lastToolLine) {
  // The one way out of the finished state. The old log is replaced here, while later steps add to
  // it.
  if (step.reset) {
    finished_ = false;
    waiting_ = false;
    closedEarly_ = false;
    bar_->setValue(int(step.value));
    log_ = L(step.log.c_str());
  } else if (finished_) {
    return;  // a run that completed or failed stays as it ended until the next one
  }
  // A value outside the range is brought to its nearest end: 120 shows as 100, -5 as 0.
  bar_->setValue(int(std::clamp<int64_t>(step.value, 0, 100)));
  // An empty status means no change: the last one stays, and it is also what comes back after a
  // wait.
  if (!step.status.empty())
    status_ = L(step.status.c_str());
  if (step.appendDot)
    log_ += QLatin1Char('.');
  if (step.completed) {
    finished_ = true;
    if (kind_ == Kind::Check)
      log_ = log_ + QLatin1Char('\n') + XTexts::localized(AppTexts::checkCompletionKey());
    else
      log_ = LFormat("%@\nFormatted!\n\n\n\n\n\n", {log_});
  }
  if (step.failed) {
    finished_ = true;
    const DriveTexts::RunFailure failure = DriveTexts::runFailure(
        kind_ == Kind::Check ? ProgressStep::Sheet::Check : ProgressStep::Sheet::Erase, step.failure);
    log_ += QLatin1Char('\n') + L("Failed") + QStringLiteral(": ") + failure.words;
    // The tool's own line follows the explanation if the failure asks for it and there is one.
    if (failure.toolLineHelps && !lastToolLine.isEmpty())
      log_ += QLatin1Char('\n') + lastToolLine;
    log_ += QLatin1Char('\n');
  }
  // A run can end while it is marked as waiting. Without this, showState() would go on showing the
  // waiting text and "Close".
  if (finished_)
    waiting_ = false;
  okEnabled_ = step.okEnabled;
  // Before setFocus(), because a disabled button does not take the keyboard focus.
  showState();
  // A run that has ended is closed from the keyboard as well: the focus goes to the button.
  if (step.okEnabled && finished_)
    btnOK_->setFocus();
  showLog();
}

void ProgressSheet::setWaiting(bool waiting) {
  // The same value again changes nothing, so the notice goes into the log once per wait, however
  // often this is called.
  if (finished_ || waiting == waiting_)
    return;
  waiting_ = waiting;
  if (waiting) {
    log_ += QLatin1Char('\n') +
            L("The drive has not answered yet: this goes on as soon as it does. You can close this window meanwhile.") +
            QLatin1Char('\n');
    showLog();
  }
  showState();
  if (waiting)
    btnOK_->setFocus();
}

// Waiting takes precedence over the run's own status and button state, which stay stored and
// return when the wait ends. The button works if either allows it.
void ProgressSheet::showState() {
  lbProgressInfo_->setText(waiting_ ? L("Waiting for the drive to answer...") : status_);
  btnOK_->setTitle(waiting_ ? L("Close") : L("complete"));
  btnOK_->setEnabled(waiting_ || okEnabled_);
}

void ProgressSheet::beginSheet(QWidget* window) {
  QWidget* top = window ? window->window() : nullptr;
  // The flags are passed along because setParent() without them clears the window flags and would
  // make the dialog an embedded child.
  if (top && parentWidget() != top)
    setParent(top, windowFlags());
  setWindowModality(top ? Qt::WindowModal : Qt::ApplicationModal);
  if (top) {
    const QRect frame = top->frameGeometry();
    // Centred on the window and level with the top of its content, below the title bar: with the
    // centre at x = 700, the left edge is 700 - 230 = 470.
    move(frame.center().x() - kWidth / 2, top->geometry().top());
  }
  open();
}

void ProgressSheet::close_click() {
  // Set when the user leaves a run that has not ended; the next reset clears it.
  if (!finished_)
    closedEarly_ = true;
  hide();
  done(QDialog::Accepted);
}

void ProgressSheet::keyPressEvent(QKeyEvent* event) {
  // The sheet ends only through its button, once the run has ended; Return presses it then.
  if (event->key() == Qt::Key_Escape) {
    // Kept from QDialog, whose own handler would reject the dialog on Escape.
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (btnOK_->isEnabled())
      btnOK_->click();
    // Accepted even while the button is disabled, so the key goes no further.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void ProgressSheet::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  QPainter painter(this);
  painter.setPen(XColor::colorWithHex("#B0B0B0"));
  // A one-pixel outline covers one pixel more than the rectangle's width and height, so 459 by 319
  // fills the 460 by 320 sheet; without the adjustment the right and bottom edges would fall
  // outside.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
