/*
 * Shows whether FUSE is available and holds the wizard on the pane until it is. Entering starts a
 * repeating timer; a tick waits for the loader program to appear, runs it, and judges the outcome
 * by its exit code and the kernel's filesystem list. A failure shows the steps with links and
 * leaves the timer going, while a success stops the checks and may move the wizard on. One check
 * runs at a time, guarded by waitingForLoader_ and loader_.
 */
#include "VXRLumeric.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "KernelFilesystems.h"
#include "LoadFuseAgain.h"
#include "LumericTexts.h"
#include "PrivilegedRunner.h"
#include "SchedulerTimer.h"
#include "XAlert.h"

using installer::InstallerDirection;
using installer::InstallerDirectionForward;
using namespace std::chrono_literals;

// Private link addresses, told apart from real ones by comparing strings in textViewClickedOnLink.
// The scheme is in lower case because QUrl would turn it into that anyway.
const char* const VXRLumeric::kPreferencePaneMarker = "x-tarnwell-pane:fuse-help";
const char* const VXRLumeric::kReloadMarker = "x-tarnwell-pane:reload";

namespace {

QFont paneFont(int pixelSize) {
  QFont font;
  font.setFamilies({QStringLiteral("Helvetica Neue"), QStringLiteral("DejaVu Sans"),
                    QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(pixelSize);
  return font;
}

// The first occurrence of `needle` in `text`, ignoring case, made a link to `address`.
void linkFirst(QTextDocument& document, const QString& text, const QString& needle, const QString& address) {
  if (needle.isEmpty())
    return;
  // The offset serves as a document position, which holds only while the document contains exactly
  // `text`, as showGuideText leaves it.
  const qsizetype at = text.indexOf(needle, 0, Qt::CaseInsensitive);
  if (at < 0)
    return;
  QTextCursor cursor(&document);
  cursor.setPosition(int(at));
  cursor.setPosition(int(at + needle.size()), QTextCursor::KeepAnchor);
  QTextCharFormat link;
  link.setAnchor(true);
  link.setAnchorHref(address);
  link.setForeground(QColor(0x1A, 0x5F, 0xB4));
  link.setFontUnderline(true);
  cursor.mergeCharFormat(link);
}

}  // namespace

// "6.8.0-45-generic" gives 6 and 8 and loads, "2.6.32" just passes, "2.4.37" does not, and "6"
// alone is refused for having no second part.
bool LumericShouldLoadForRelease(const QString& release) {
  const QStringList parts = release.trimmed().split(QLatin1Char('.'));
  if (parts.size() < 2)
    return false;
  // The integer value of a part: its leading digits (none: 0).
  auto value = [](const QString& part) {
    long long n = 0;
    for (QChar c : part) {
      if (!c.isDigit() || c.unicode() > 0x7F)
        break;
      // The cap keeps a long run of digits from overflowing: the largest step, 1,000,000,000 * 10
      // + 9, still fits in a long long.
      n = std::min<long long>(n * 10 + (c.unicode() - '0'), 1'000'000'000);
    }
    return n;
  };
  const long long major = value(parts[0]);
  const long long minor = value(parts[1]);
  return major > 2 || (major == 2 && minor >= 6);
}

bool LumericFilesystemsListFuse(const QByteArray& filesystems) {
  return platform::FilesystemsListFuse(filesystems.toStdString());
}

VXRLumeric::VXRLumeric(installer::InstallerSection* section) : installer::InstallerPane(section) {
  view_ = new QWidget;
  view_->setObjectName(QStringLiteral("LumericContentView"));
  view_->resize(400, 300);
  guideInformationTextview_ = new QTextBrowser(view_);
  guideInformationTextview_->setObjectName(QStringLiteral("guideInformationTextview"));
  guideInformationTextview_->setGeometry(16, 16, 400, 100);
  guideInformationTextview_->setFrameShape(QFrame::NoFrame);
  guideInformationTextview_->viewport()->setAutoFillBackground(false);
  guideInformationTextview_->setAutoFillBackground(false);
  guideInformationTextview_->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
  // With Qt's own link opening off, a click only raises anchorClicked and the pane decides what it
  // means.
  guideInformationTextview_->setOpenLinks(false);
  guideInformationTextview_->setOpenExternalLinks(false);
  guideInformationTextview_->setPlainText(QString());
  connect(guideInformationTextview_, &QTextBrowser::anchorClicked, this,
          [this](const QUrl& link) { textViewClickedOnLink(link); });
  view_->installEventFilter(this);
  delays_ = std::make_unique<platform::SchedulerDelays>(*host().environment().scheduler);
  layout();
  setNextEnabled(true);
}

// The timer and the delayed calls capture this object, so they go first. The loader is
// disconnected before it is killed, or its finished signal would call into a pane being destroyed;
// it is also deleted before view_, its parent.
VXRLumeric::~VXRLumeric() {
  loadSystemExtensionTimer_.reset();
  delays_.reset();
  view_->removeEventFilter(this);
  if (loader_) {
    loader_->disconnect(this);
    loader_->kill();
    loader_->waitForFinished(2000);
    delete loader_;
  }
  delete view_;
}

QString VXRLumeric::title() const {
  return LumericText("LumericTitle");
}

QWidget* VXRLumeric::contentView() const {
  return view_;
}

QString VXRLumeric::loaderPath() const {
  return QDir(host().environment().targetFolder).filePath(QStringLiteral("load_fuse"));
}

QString VXRLumeric::helpPagePath() const {
  return QDir(host().environment().packagePath).filePath(QStringLiteral("Resources/fuse-help.html"));
}

bool VXRLumeric::timerRunning() const {
  return loadSystemExtensionTimer_ && loadSystemExtensionTimer_->isValid();
}

// Centres the text across the view: in a view 600 wide, the 400 wide text starts at x = 100.
void VXRLumeric::layout() {
  const QSize size = guideInformationTextview_->size();
  const int x = (view_->width() - size.width()) / 2;
  guideInformationTextview_->move(x, 16);
}

bool VXRLumeric::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::Resize)
    layout();
  return QObject::eventFilter(watched, event);
}

// Back is switched off on each entry. Unless FUSE was already found, the first check runs at once
// rather than after the timer's first second.
void VXRLumeric::didEnterPane(InstallerDirection direction) {
  paneEnterDirection_ = direction;
  setNextEnabled(true);
  setPreviousEnabled(false);
  if (systemExtensionAllowed_)
    return;
  if (!loadSystemExtensionTimer_)
    loadSystemExtensionTimer_ = std::make_unique<platform::SchedulerTimer>(*host().environment().scheduler, 1000ms,
                                                                            [this] { loadSystemExtension(); });
  loadSystemExtensionTimer_->start();  // a timer of an earlier entry starts over
  loadSystemExtension();
}

void VXRLumeric::didExitPane(InstallerDirection) {
  // The checks go on until FUSE is there, wherever the wizard is.
}

// Refuses at once and lets the alert run on its own; its answer never leaves the pane, so Continue
// has to be clicked again. The QPointer covers a pane deleted while the sheet is open.
bool VXRLumeric::shouldExitPane(InstallerDirection direction) {
  if (direction != InstallerDirectionForward || systemExtensionAllowed_)
    return true;
  XAlert* alert = XAlert::alertWithMessageText(LumericText("SystemExtensionBlockTitle"),
                                               LumericText("Open Security & Privacy"), LumericText("Cancel"),
                                               QString(), LumericText("SystemExtensionBlockText"));
  QPointer<VXRLumeric> self(this);
  alert->compatibleBeginSheetModalForWindow(view_->window(), [self](int code) {
    if (self && code == XAlert::DefaultReturn)
      self->openPreferencePane();
  });
  return false;
}

void VXRLumeric::loadSystemExtension() {
  if (systemExtensionAllowed_ || waitingForLoader_ || loader_)
    return;
  waitingForLoader_ = true;
  testLoaderFile(0);
}

// Looks for the loader once a second, counting the looks already made. If the limit were 3, it
// would look at 0, 1 and 2 seconds and then give up, since 2 + 1 >= 3. The flag must be cleared on
// each way out, or later ticks would be ignored.
void VXRLumeric::testLoaderFile(int testsDone) {
  if (systemExtensionAllowed_) {
    waitingForLoader_ = false;
    return;
  }
  if (QFileInfo::exists(loaderPath())) {
    waitingForLoader_ = false;
    startLoader();
    return;
  }
  if (testsDone + 1 >= kLoaderFileTests) {
    waitingForLoader_ = false;  // the next tick looks again
    return;
  }
  delays_->after(1000ms, [this, testsDone] { testLoaderFile(testsDone + 1); });
}

void VXRLumeric::startLoader() {
  // A child of the content view, so that whoever holds the view sees the loader.
  loader_ = new QProcess(view_);
  loader_->setObjectName(QStringLiteral("loader"));
  loader_->setProgram(loaderPath());
  loader_->setArguments({});
  loader_->setStandardInputFile(QProcess::nullDevice());
  loader_->setStandardOutputFile(QProcess::nullDevice());
  loader_->setStandardErrorFile(QProcess::nullDevice());
  connect(loader_, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
    loadSystemExtensionTaskDidTerminate(exitCode, status == QProcess::NormalExit);
  });
  // QProcess does not emit finished for a program that never started, so that case is reported
  // from here. Other errors are left alone, because a crash also emits finished.
  connect(loader_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart)
      loadSystemExtensionTaskDidTerminate(-1, false);
  });
  ++loadersStarted_;
  loader_->start();
}

void VXRLumeric::loadSystemExtensionTaskDidTerminate(int exitCode, bool normalExit) {
  if (!loader_)
    return;
  // This runs inside one of the loader's own signals, so the object is deleted later, from the
  // event loop. Disconnecting keeps one run from being counted twice, and clearing the pointer
  // lets the next tick start another.
  loader_->disconnect(this);
  loader_->deleteLater();
  loader_ = nullptr;
  if (systemExtensionAllowed_)
    return;
  QFile filesystems(host().environment().filesystemsPath);
  const bool listed = filesystems.open(QIODevice::ReadOnly) && LumericFilesystemsListFuse(filesystems.readAll());
  // Either sign is enough: a loader that exits with 1 still counts when fuse is listed, and an
  // exit code of 0 counts without the listing.
  setSystemExtensionAllowed((normalExit && exitCode == 0) || listed);
}

void VXRLumeric::setSystemExtensionAllowed(bool allowed) {
  systemExtensionAllowed_ = allowed;
  // Continue stays enabled even while blocked, so that a click reaches shouldExitPane and brings
  // up the alert with the steps.
  setNextEnabled(true);
  if (!allowed) {
    setupBlockedString();
    return;
  }
  showGuideText(LumericText("SystemExtensionAllowed"));
  loadSystemExtensionTimer_.reset();
  delays_->cancel();
  waitingForLoader_ = false;
  if (paneEnterDirection_ == InstallerDirectionForward)
    gotoNextPane();
}

QTextDocument* VXRLumeric::showGuideText(const QString& text) {
  QTextDocument* document = guideInformationTextview_->document();
  document->clear();
  QTextCursor cursor(document);
  QTextCharFormat plain;
  plain.setFont(paneFont(12));
  plain.setForeground(QColor::fromRgbF(0.4f, 0.4f, 0.4f));
  cursor.insertText(text, plain);
  return document;
}

// The steps are inserted first and then searched for in the finished text, so their position is
// right wherever a translation puts the placeholder.
void VXRLumeric::setupBlockedString() {
  const QString steps = LumericText("SystemExtensionSteps");
  // The one placeholder is replaced as text: a "%" in either text stays as written.
  QString text = LumericText("SystemExtensionBlocked");
  const qsizetype placeholder = text.indexOf(QStringLiteral("%@"));
  if (placeholder >= 0)
    text.replace(placeholder, 2, steps);

  QTextDocument* document = showGuideText(text);

  const qsizetype at = steps.isEmpty() ? -1 : text.indexOf(steps, 0, Qt::CaseInsensitive);
  if (at >= 0) {
    QTextCursor range(document);
    range.setPosition(int(at));
    range.setPosition(int(at + steps.size()), QTextCursor::KeepAnchor);
    QTextCharFormat emphasis;
    emphasis.setFont(paneFont(13));
    emphasis.setForeground(QColor(10, 10, 10));
    range.mergeCharFormat(emphasis);
  }
  // Links come after the emphasis, whose foreground would otherwise paint over the link colour. In
  // the English text "FUSE help page" is first met inside the steps.
  linkFirst(*document, text, LumericText("Security & Privacy"), QString::fromLatin1(kPreferencePaneMarker));
  linkFirst(*document, text, LumericText("Apple official document"), LumericText("AppleGuidelineURL"));
  linkFirst(*document, text, LumericText("reload it"), QString::fromLatin1(kReloadMarker));
}

void VXRLumeric::openPreferencePane() {
  const installer::InstallerEnvironment& env = host().environment();
  if (env.openUrl)
    env.openUrl(QUrl::fromLocalFile(helpPagePath()));
}

void VXRLumeric::textViewClickedOnLink(const QUrl& link) {
  const QString address = link.toString();
  if (address == QLatin1String(kPreferencePaneMarker)) {
    openPreferencePane();
    return;
  }
  if (address == QLatin1String(kReloadMarker)) {
    const installer::InstallerEnvironment& env = host().environment();
    QPointer<VXRLumeric> self(this);
    // The callback may arrive after the pane is gone, so it holds a QPointer rather than `this`.
    platform::LoadFuseAgain(env.runner, env.rootHelper.toStdString(), env.scheduler, env.runInBackground, [self] {
      if (self)
        self->openPreferencePane();
    });
    return;
  }
  const installer::InstallerEnvironment& env = host().environment();
  if (env.openUrl)
    env.openUrl(link);
}
