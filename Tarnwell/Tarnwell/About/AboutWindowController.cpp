/*
 * Builds one small fixed-size window in the constructor and leaves its texts empty until
 * showWindow() fills them through setupAboutInfo(). That step also stores the home address in
 * strIconUrl_, which the icon's click reads later, so the icon does nothing before the first
 * showing. Both the icon and the link hand their address to the openUrl_ callback, and the window
 * itself never opens anything. The stay-on-top flag is shared state: showing sets it and an icon
 * click clears it.
 */
#include "AboutWindowController.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "TutorialTexts.h"
#include "XLinkLabel.h"
#include "XTexts.h"

#ifndef TW_APP_VERSION
#define TW_APP_VERSION "1.0.0"
#endif
#ifndef TW_APP_BUILD
#define TW_APP_BUILD "1"
#endif
#ifndef TW_APP_COPYRIGHT
#define TW_APP_COPYRIGHT "Copyright © 2026 Vexorin. All rights reserved."
#endif

namespace {

// Inserted values are not scanned again, so a "%@" inside one stays as it is. A placeholder
// without a value left is dropped, and surplus values are ignored. "Version: %@ (%@)" with "1.0.0"
// and "1" gives "Version: 1.0.0 (1)".
QString fill(QString format, const QStringList& values) {
  // "%@" placeholders in order, as plain text.
  QString out;
  qsizetype next = 0;
  for (qsizetype i = 0; i < format.size(); ++i) {
    if (format[i] == QLatin1Char('%') && i + 1 < format.size() && format[i + 1] == QLatin1Char('@')) {
      if (next < values.size())
        out += values[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// An address the link view turns into a link: an absolute http(s) address without blanks.
bool isAddress(const QString& text) {
  // Strict mode makes malformed text invalid, where Qt's default tolerant mode would try to repair
  // it.
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
         !url.host().isEmpty() && !text.contains(QLatin1Char(' '));
}

}  // namespace

AboutWindowController::Bundle AboutWindowController::mainBundle(const QIcon& icon) {
  return {QStringLiteral(TW_APP_VERSION), QStringLiteral(TW_APP_BUILD), QString::fromUtf8(TW_APP_COPYRIGHT), icon};
}

AboutWindowController::AboutWindowController(Bundle bundle, std::function<void(const QUrl&)> openUrl, QObject* parent)
    : QObject(parent), bundle_(std::move(bundle)), openUrl_(std::move(openUrl)) {
  TutorialTexts::install();
  // A titled window with only its close button.
  window_ = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                     Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint);
  window_->setObjectName(QStringLiteral("AboutWindow"));
  // Closing this window must not end the application, even when it is the last one visible.
  window_->setAttribute(Qt::WA_QuitOnClose, false);
  window_->setAutoFillBackground(true);
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, QColor(250, 250, 250));
  palette.setColor(QPalette::WindowText, QColor(0x33, 0x33, 0x33));
  window_->setPalette(palette);
  window_->setFixedSize(320, 300);

  auto* layout = new QVBoxLayout(window_);
  layout->setContentsMargins(20, 22, 20, 18);
  layout->setSpacing(6);
  btnIcon_ = new QToolButton(window_);
  btnIcon_->setObjectName(QStringLiteral("btnIcon"));
  btnIcon_->setAutoRaise(true);
  btnIcon_->setFocusPolicy(Qt::NoFocus);
  btnIcon_->setIconSize(QSize(96, 96));
  btnIcon_->setFixedSize(104, 104);
  btnIcon_->setCursor(Qt::PointingHandCursor);
  btnIcon_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  connect(btnIcon_, &QToolButton::clicked, this, &AboutWindowController::icon_click);
  layout->addWidget(btnIcon_, 0, Qt::AlignHCenter);

  // Each call appends a label to the layout, so the order of the calls below is the order on
  // screen. Plain text format keeps Qt from reading markup in a text.
  auto makeLabel = [this, layout](const char* name, int pixelSize, bool bold) {
    auto* l = new QLabel(window_);
    l->setObjectName(QString::fromLatin1(name));
    l->setAlignment(Qt::AlignHCenter);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    l->setFont(f);
    layout->addWidget(l);
    return l;
  };
  lbAppName_ = makeLabel("lbAppName", 20, true);
  lbVersion_ = makeLabel("lbVersion", 12, false);
  lbCopyright_ = makeLabel("lbCopyright", 11, false);
  // Tab reaches the address and Return opens it; the icon (the same address) is for the mouse.
  tvLink_ = new XLinkLabel(window_);
  tvLink_->setObjectName(QStringLiteral("tvLink"));
  tvLink_->setAlignment(Qt::AlignHCenter);
  QFont linkFont = tvLink_->font();
  linkFont.setPixelSize(12);
  tvLink_->setFont(linkFont);
  connect(tvLink_, &QLabel::linkActivated, this, [this](const QString& link) {
    if (openUrl_)
      openUrl_(QUrl(link));
  });
  // The stretch takes up the spare height, which keeps the link at the bottom edge.
  layout->addStretch(1);
  layout->addWidget(tvLink_);

  // Escape and Ctrl+W close it, as the close button does.
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    auto* shortcut = new QShortcut(keys, window_);
    shortcut->setContext(Qt::WindowShortcut);
    // Closing only hides the window, since it is not set to be deleted on close, so the same
    // widgets serve the next showWindow().
    connect(shortcut, &QShortcut::activated, window_, &QWidget::close);
  }
}

AboutWindowController::~AboutWindowController() {
  // The window was made without a parent, so nothing else deletes it; its child widgets and
  // shortcuts go with it.
  delete window_;
}

void AboutWindowController::setupAboutInfo() {
  window_->setWindowTitle(TL("About Tarnwell"));
  lbAppName_->setText(TL("Tarnwell"));
  lbVersion_->setText(fill(TL("Version: %@ (%@)"), {bundle_.shortVersion, bundle_.version}));
  // The bundle's line, in the user's language where a text for it exists.
  lbCopyright_->setText(XTexts::localized(bundle_.copyright));
  const QString address = TL("IDS_URL_HOME_PAGE");
  // Getting the key itself back means there is no text for it. The address is then empty, which
  // blanks the link and makes icon_click() return early.
  strIconUrl_ = address == QLatin1String("IDS_URL_HOME_PAGE") ? QString() : address;
  // The address as text, a link only when it is one; escaped, so it can never be markup.
  const QString escaped = strIconUrl_.toHtmlEscaped();
  if (strIconUrl_.isEmpty())
    tvLink_->setText(QString());
  else if (isAddress(strIconUrl_))
    tvLink_->setText(QStringLiteral("<a href=\"%1\" style=\"color:#4D90E2;\">%1</a>").arg(escaped));
  else
    tvLink_->setText(escaped);
  btnIcon_->setIcon(bundle_.icon);
}

void AboutWindowController::showWindow() {
  // Set on each showing, because an earlier icon click may have cleared it.
  window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    window_->move(screen->availableGeometry().center() - QPoint(window_->width() / 2, window_->height() / 2));
  // Filled before show(), so the window never appears with the texts of an earlier showing.
  setupAboutInfo();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void AboutWindowController::icon_click() {
  if (strIconUrl_.isEmpty())
    return;
  // Behind the browser it opens.
  window_->setWindowFlag(Qt::WindowStaysOnTopHint, false);
  // Changing a window flag hides a widget in Qt, so without this call the window would vanish on
  // the click.
  window_->show();
  if (openUrl_)
    openUrl_(QUrl(strIconUrl_));
}
