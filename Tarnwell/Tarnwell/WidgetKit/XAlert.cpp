/*
 * Builds an alert dialog of wrapped texts, up to three buttons and the application icon, and
 * passes its single answer to a completion. The constructor lays everything out, then
 * compatibleBeginSheetModalForWindow() stores the completion, attaches the dialog to a window and
 * shows it without blocking. Button clicks, Return, Escape and closing the dialog all end in
 * answer(), which drops any answer after the first. setReturnKeyConfirms() decides whether Return
 * may give the default answer.
 */
#include "XAlert.h"

#include "XLabel.h"
#include "XTexts.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

namespace {

constexpr int kTextWidth = 300;
constexpr int kIconSize = 64;

QPushButton* makeButton(const QString& title, QWidget* parent) {
  auto* button = new QPushButton(parent);
  // Button titles are fixed texts; an "&" in one stays a character, not a shortcut.
  QString shown = title;
  button->setText(shown.replace(QLatin1Char('&'), QStringLiteral("&&")));
  // Without auto-default, Return on a focused button that isn't the default goes on to
  // XAlert::keyPressEvent instead of clicking that button.
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

}  // namespace

XAlert::XAlert(const QString& messageText, const QString& defaultButton, const QString& alternateButton,
               const QString& otherButton, const QString& informativeText, QWidget* parent)
    : QDialog(parent), messageText_(messageText), informativeText_(informativeText) {
  setWindowTitle(QGuiApplication::applicationDisplayName());

  auto* message = new XLabel(messageText, this);
  message->setObjectName(QStringLiteral("messageText"));
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The height is measured last, since both the bold font and the word wrap change how many lines
  // fit in 300 pixels.
  message->setFixedSize(kTextWidth, message->heightForWidth(kTextWidth));

  auto* informative = new XLabel(informativeText, this);
  informative->setObjectName(QStringLiteral("informativeText"));
  informative->setWordWrap(true);
  informative->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  informative->setFixedSize(kTextWidth, informative->heightForWidth(kTextWidth));
  // A hidden widget takes no room in the layout, so an alert without this text leaves no gap.
  informative->setVisible(!informativeText.isEmpty());

  defaultButton_ = makeButton(defaultButton.isEmpty() ? XTexts::localized(QStringLiteral("OK")) : defaultButton, this);
  defaultButton_->setObjectName(QStringLiteral("defaultButton"));
  // Drawn as the default: the button that Return answers.
  defaultButton_->setDefault(true);
  connect(defaultButton_, &QPushButton::clicked, this, [this] { answer(DefaultReturn); });
  if (!alternateButton.isEmpty()) {
    alternateButton_ = makeButton(alternateButton, this);
    alternateButton_->setObjectName(QStringLiteral("alternateButton"));
    connect(alternateButton_, &QPushButton::clicked, this, [this] { answer(AlternateReturn); });
  }
  if (!otherButton.isEmpty()) {
    otherButton_ = makeButton(otherButton, this);
    otherButton_->setObjectName(QStringLiteral("otherButton"));
    connect(otherButton_, &QPushButton::clicked, this, [this] { answer(OtherReturn); });
  }

  // The usual alert order: other on the left, then alternate and default on the right.
  auto* buttons = new QHBoxLayout;
  if (otherButton_)
    buttons->addWidget(otherButton_);
  buttons->addStretch(1);
  if (alternateButton_)
    buttons->addWidget(alternateButton_);
  buttons->addWidget(defaultButton_);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(8);
  texts->addWidget(message);
  texts->addWidget(informative);
  texts->addSpacing(8);
  texts->addLayout(buttons);

  auto* top = new QHBoxLayout(this);
  top->setContentsMargins(20, 20, 20, 16);
  top->setSpacing(16);
  const QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) {
    auto* image = new QLabel(this);
    image->setPixmap(icon.pixmap(kIconSize, kIconSize));
    image->setFixedSize(kIconSize, kIconSize);
    top->addWidget(image, 0, Qt::AlignTop);
  }
  top->addLayout(texts);
  // Holds the dialog to the layout's size hint, so the user can't resize it.
  top->setSizeConstraint(QLayout::SetFixedSize);

  defaultButton_->setFocus();
}

// The alert deletes itself once closed, so a caller that keeps the pointer needs a guarded one
// such as QPointer.
XAlert* XAlert::alertWithMessageText(const QString& messageText, const QString& defaultButton,
                                     const QString& alternateButton, const QString& otherButton,
                                     const QString& informativeText) {
  auto* alert = new XAlert(messageText, defaultButton, alternateButton, otherButton, informativeText);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  return alert;
}

void XAlert::compatibleBeginSheetModalForWindow(QWidget* window, std::function<void(int)> completionHandler) {
  completion_ = std::move(completionHandler);
  QWidget* top = window ? window->window() : nullptr;
  // The flags are passed along because setParent() with the parent alone would clear the window
  // type and embed the alert in the window as a plain child.
  if (top && parentWidget() != top)
    setParent(top, windowFlags());
  setWindowModality(top ? Qt::WindowModal : Qt::ApplicationModal);
  // Must come before the move, which centres by width(): a frame from x = 100 to 899 has its
  // centre at 499, so an alert 400 wide starts at 299.
  adjustSize();
  // Like a sheet: hanging from the top edge of the window, centred; else centred on the screen.
  if (top) {
    const QRect frame = top->frameGeometry();
    move(frame.center().x() - width() / 2, top->geometry().top());
  } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  // open() would force window modality, so the alert without a window uses show() to stay
  // application modal.
  if (top)
    open();
  else
    show();
}

void XAlert::setReturnKeyConfirms(bool on) {
  returnKeyConfirms_ = on;
  defaultButton_->setDefault(on);
  // Space still presses the focused button, so the focus leaves the default one. With no alternate
  // button it stays there.
  if (!on && alternateButton_)
    alternateButton_->setFocus();
}

// The answer for Escape and closing: with a lone default button it is DefaultReturn, so dismissing
// such an alert counts as confirming it.
int XAlert::cancelReturnCode() const {
  if (alternateButton_)
    return AlternateReturn;
  if (otherButton_)
    return OtherReturn;
  return DefaultReturn;
}

void XAlert::answer(int code) {
  if (answered_)
    return;
  // Set before done(), so that a reject() arriving while the dialog closes, or from inside the
  // completion, returns at once.
  answered_ = true;
  returnCode_ = code;
  // Closing first ends the modality, so the completion can put up another alert on the same
  // window.
  QDialog::done(code);
  // Taken out first: whatever the completion does, it runs once.
  std::function<void(int)> completion = std::move(completion_);
  completion_ = nullptr;
  if (completion)
    completion(code);
}

void XAlert::reject() {
  answer(cancelReturnCode());
}

void XAlert::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter on the number pad carries KeypadModifier; Return with other modifiers is left to
      // QDialog.
      if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (returnKeyConfirms_)
          answer(DefaultReturn);
        // Accepted even when Return may not confirm, so the key ends here without an answer.
        event->accept();
        return;
      }
      break;
    case Qt::Key_Escape:
      reject();
      event->accept();
      return;
    default:
      break;
  }
  QDialog::keyPressEvent(event);
}

void XAlert::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // An edge of its own, so that the box stands out from the window it covers also where no
  // window manager draws a frame.
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::Mid));
  // A one-pixel outline reaches one pixel past the rectangle's size, so without the -1 the right
  // and bottom edges would be clipped.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
