/*
 * Runs the tutorial as a state machine: screen_ names the current screen, screenViews() lists its
 * widgets and moveTo() swaps one screen's widgets for another's with spring slides. build()
 * creates the widgets once and stores each screen widget's resting x as a property; later steps
 * move, show and fade them. showWindow() picks the first screen from the files on disk and plays
 * the splash through delays_. Button clicks and the installing check then drive the moves, and the
 * handlers that advance the tutorial first test screen_. Closing ends in markClosed(), whose
 * windowWillClose signal releases runModal().
 */
#include "TutorialWindowController.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScreen>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

#include "LoadFuseAgain.h"
#include "PrivilegedRunner.h"
#include "SchedulerTimer.h"
#include "SlideAnimator.h"
#include "TutorialImageView.h"
#include "TutorialTexts.h"
#include "TutorialVideoView.h"
#include "WidgetKit.h"

using namespace std::chrono_literals;

const char* const TutorialWindowController::kWizardProcessName = "tarnwell-setup";
// Used as link addresses in the steps text and compared whole with QUrl::toString() in
// textViewClickedOnLink(), so a marker must come back from QUrl unchanged.
const char* const TutorialWindowController::kPreferencePaneMarker = "x-tarnwell-tutorial:fuse-help";
const char* const TutorialWindowController::kReloadMarker = "x-tarnwell-tutorial:reload";

namespace {

constexpr int kWidth = 370;
constexpr int kHeight = 590;
// The dynamic property with a view's resting x. It is needed because a slide leaves outgoing views
// outside the window, where x() no longer tells their place.
constexpr const char* kHomeX = "tutorialHomeX";
constexpr const char* kStepsKey =
    "1. 打开 系统偏好设置->安全性与隐私\n2. 在常规选项卡中点击 允许 “来自Orlen Tasker的系统软件加载被阻止”，如果没看到此项，请重新加载它";

// A frame given from the bottom left of a parent `parentHeight` high, as Qt's top-left frame.
QRect frame(double x, double y, double w, double h, double parentHeight = kHeight) {
  // frame(66, 60, 241, 46) has its top at 590 - 60 - 46 = 484. Halves round away from zero:
  // frame(120.5, 282.5, 149, 145) gives x 121 and, from 162.5, y 163. A view inside another one
  // must pass that parent's height.
  return QRect(int(std::lround(x)), int(std::lround(parentHeight - y - h)), int(std::lround(w)), int(std::lround(h)));
}

QFont font(int pixelSize, QFont::Weight weight = QFont::Normal) {
  QFont f;
  f.setFamilies({QStringLiteral("Helvetica Neue"), QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  return f;
}

QColor hex(const char* text, double alpha = 1.0) {
  return XColor::colorWithHex(QString::fromLatin1(text), alpha);
}

XLabel* label(QWidget* parent, const char* name, const QRect& geometry, const QString& text, const QFont& f,
              const QColor& color, Qt::Alignment alignment) {
  auto* l = new XLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setGeometry(geometry);
  l->setFont(f);
  // An invalid colour, as passed for the name and the splash title, leaves the label's own colour.
  if (color.isValid())
    l->setTextColor(color);
  l->setAlignment(alignment);
  return l;
}

XButton* blueButton(QWidget* parent, const char* name, const QString& title) {
  auto* b = new XButton(title, parent);
  b->setObjectName(QString::fromLatin1(name));
  // The blue buttons share this one frame, so each screen's button comes to rest in the same
  // place.
  b->setGeometry(frame(66, 60, 241, 46));
  b->setBackgroundColor(hex("#4D90E2"));
  // Half of the height of 46, which makes the ends round.
  b->setCornerRadius(23);
  QFont f = font(22);
  // A Chinese title is centred by the metrics of the font that draws it.
  if (std::any_of(title.begin(), title.end(), [](QChar c) { return c.unicode() >= 0x2E80; }))
    f.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")});
  b->setFont(f);
  // Reachable by the keyboard only while its screen is shown (focusScreen).
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

// The first occurrence of `needle`, ignoring case, made a link to `address`.
void linkFirst(QTextDocument& document, const QString& text, const QString& needle, const QString& address) {
  if (needle.isEmpty())
    return;
  // A needle that the text lacks, such as a translation that does not match, leaves the text
  // without that link.
  const qsizetype at = text.indexOf(needle, 0, Qt::CaseInsensitive);
  if (at < 0)
    return;
  // An index in `text` serves as a document position because the document holds that text alone
  // and a newline counts as one position in both.
  QTextCursor cursor(&document);
  cursor.setPosition(int(at));
  cursor.setPosition(int(at + needle.size()), QTextCursor::KeepAnchor);
  QTextCharFormat link;
  link.setAnchor(true);
  link.setAnchorHref(address);
  link.setForeground(hex("#4D90E2"));
  link.setFontUnderline(true);
  // Merging changes just the properties set above, so the font of the inserted text stays.
  cursor.mergeCharFormat(link);
}

}  // namespace

TutorialWindowController::TutorialWindowController(TutorialEnvironment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
  // The texts must be installed before build(), which looks them up while it creates the widgets.
  TutorialTexts::install();
  // The scheduler is dereferenced here, so the environment must bring one; the function hooks, by
  // contrast, are tested before they are called.
  delays_ = std::make_unique<platform::SchedulerDelays>(*env_.scheduler);
  animator_ = new SlideAnimator(this);
  build();
}

TutorialWindowController::~TutorialWindowController() {
  // The timer and the delays hold callbacks that use this object and its widgets, so they go
  // before the window. The window has no parent and is deleted here.
  checkTimer_.reset();
  delays_.reset();
  delete window_;
}

void TutorialWindowController::build() {
  window_ = new XWindow;
  window_->setObjectName(QStringLiteral("TutorialWindow"));
  window_->setWindowTitle(TL("Tarnwell"));
  window_->setBackgroundColor(hex("#ffffff"));
  window_->resize(kWidth, kHeight);
  window_->setFixedSize(kWidth, kHeight);
  // The filter sees the window's close request and the keys that reach the window.
  window_->installEventFilter(this);
  QWidget* mainView = window_->mainView();

  mainScreenView_ = new QWidget(mainView);
  mainScreenView_->setObjectName(QStringLiteral("mainScreenView"));
  mainScreenView_->setGeometry(0, 0, kWidth, kHeight);

  auto* header = new XView(mainScreenView_);
  header->setObjectName(QStringLiteral("headerBand"));
  // The top is 590 - 154 - 436 = 0: the band covers the upper 436 px and leaves the lowest 154,
  // where the buttons are, in the window's white.
  header->setGeometry(frame(0, 154, 370, 436));
  header->setBackgroundColor(hex("#F9F9F9"));
  label(mainScreenView_, "name", frame(16, 550, 370, 24), TL("Tarnwell"), font(17), QColor(), Qt::AlignLeft | Qt::AlignVCenter);
  label(mainScreenView_, "slogan", frame(16, 532, 370, 16), TL("Mac read and write NTFS drive solution"), font(11),
        hex("#BDBDBE"), Qt::AlignLeft | Qt::AlignVCenter);

  iconWithExtension_ = new QWidget(mainScreenView_);
  iconWithExtension_->setObjectName(QStringLiteral("iconWithExtension"));
  iconWithExtension_->setGeometry(frame(120.5, 282.5, 149, 145));
  auto* product = new TutorialImageView(iconWithExtension_);
  product->setObjectName(QStringLiteral("product_icon"));
  product->setGeometry(frame(0, 13, 128, 128, 145));
  product->setIcon(env_.productIcon);
  auto* plugin = new TutorialImageView(iconWithExtension_);
  plugin->setObjectName(QStringLiteral("plugin"));
  // Inside the 145 px high container this is at x 107, y 103, so the badge overlaps the lower
  // right corner of the 128 px icon.
  plugin->setGeometry(frame(107, 0, 42, 42, 145));
  plugin->setImageNamed(QStringLiteral("plugin"));

  const Qt::Alignment centred = Qt::AlignHCenter | Qt::AlignVCenter;
  lbInstall_ = label(mainScreenView_, "lbInstall", frame(0, 246.5, 370, 24), TL("Requires Tarnwell plugin support"),
                     font(16), hex("#242424"), centred);
  // Same frame as lbInstall_: one text slides in to where the other one leaves.
  lbInstalling_ = label(mainScreenView_, "lbInstalling", frame(0, 246.5, 370, 24), TL("正在安装 Tarnwell插件"), font(16),
                        hex("#242424"), centred);
  btnInstallPlugin_ = blueButton(mainScreenView_, "btnInstallPlugin", TL("Install plugin"));
  connect(btnInstallPlugin_, &XButton::clicked, this, &TutorialWindowController::installPlugin_click);

  auto* progress = new XView(mainScreenView_);
  progress->setObjectName(QStringLiteral("progressView"));
  // The disc stands on the same line as the blue buttons, 60 px above the bottom, and takes the
  // place of the install button.
  progress->setGeometry(frame(163, 60, 48, 48));
  progress->setBackgroundColor(hex("#4D90E2"));
  progress->setCornerRadius(24);
  auto* ring = new XActivityIndicatorCircleLineRotateView(progress);
  ring->setGeometry(frame(4, 4, 40, 40, 48));
  ring->setColor(Qt::white);
  ring->startAnimating();
  progressView_ = progress;

  // Text starts at the top of its frame, as the subtitle's frame overlaps this one's bottom.
  lbAllowKextTitle_ = label(mainScreenView_, "lbAllowKextTitle", frame(0, 435, 370, 38), TL("允许系统扩展"),
                            font(27, QFont::Medium), hex("#505050"), Qt::AlignHCenter | Qt::AlignTop);
  lbAllowKextSubtitle_ = label(mainScreenView_, "lbAllowKextSubtitle", frame(20, 379, 330, 58),
                               TL("在挂载NTFS磁盘时，需要使用系统内核扩展，请完以下步骤:"), font(14), hex("#666666"),
                               Qt::AlignLeft | Qt::AlignTop);
  lbAllowKextSubtitle_->setWordWrap(true);
  tvSteps_ = new QTextBrowser(mainScreenView_);
  tvSteps_->setObjectName(QStringLiteral("tvSteps"));
  tvSteps_->setGeometry(frame(20, 200, 320, 150));
  tvSteps_->setFrameShape(QFrame::NoFrame);
  tvSteps_->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
  tvSteps_->viewport()->setAutoFillBackground(false);
  tvSteps_->setFont(font(14));
  // The markers are not pages that the browser could load. With this off it does not navigate, and
  // a click only emits anchorClicked.
  tvSteps_->setOpenLinks(false);
  tvSteps_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Its links are reached by Tab (and followed by Return) while its screen is shown.
  tvSteps_->setFocusPolicy(Qt::NoFocus);
  connect(tvSteps_, &QTextBrowser::anchorClicked, this, &TutorialWindowController::textViewClickedOnLink);
  setupStepsText();
  btnAllow_ = blueButton(mainScreenView_, "btnAllow", TL("下一步"));
  connect(btnAllow_, &XButton::clicked, this, &TutorialWindowController::allowExtension_click);
  btnStart2use_ = blueButton(mainScreenView_, "btnStart2use", TL("开始使用"));
  connect(btnStart2use_, &XButton::clicked, this, &TutorialWindowController::start2use_click);

  lbCustomizeTitle_ = label(mainScreenView_, "lbCustomizeTitle", frame(0, 430, 370, 27), TL("个性化您的设置"), font(24),
                            hex("#7C7C7C"), centred);
  cbLaunchAtStartup_ = new XCheckbox(mainScreenView_);
  cbLaunchAtStartup_->setObjectName(QStringLiteral("cbLaunchAtStartup"));
  cbLaunchAtStartup_->setGeometry(frame(45, 365, 24, 24));
  // Both boxes start ticked. Their states are passed on only in completeSetting_click(), so
  // closing earlier applies neither.
  cbLaunchAtStartup_->setChecked(true);
  cbLaunchAtStartup_->setFocusPolicy(Qt::NoFocus);
  // The labels' frames reach past the window; they are cut at its edge instead.
  lbLaunchAtStartup_ = label(mainScreenView_, "lbLaunchAtStartup", frame(74, 363, 370 - 74, 27), TL("开机自启动"),
                             font(16), hex("#7C7C7C"), Qt::AlignLeft | Qt::AlignVCenter);
  cbAutoMount_ = new XCheckbox(mainScreenView_);
  cbAutoMount_->setObjectName(QStringLiteral("cbAutoMount"));
  cbAutoMount_->setGeometry(frame(45, 330, 24, 24));
  cbAutoMount_->setChecked(true);
  cbAutoMount_->setFocusPolicy(Qt::NoFocus);
  lbAutoMount_ = label(mainScreenView_, "lbAutoMount", frame(74, 328, 370 - 74, 27), TL("自动以读写方式装载 NTFS 磁盘"),
                       font(16), hex("#7C7C7C"), Qt::AlignLeft | Qt::AlignVCenter);
  btnComplete_ = blueButton(mainScreenView_, "btnComplete", TL("complete"));
  connect(btnComplete_, &XButton::clicked, this, &TutorialWindowController::completeSetting_click);

  playerView_ = new TutorialVideoView(env_.videoPath(), mainScreenView_);
  // The view has already fixed its size to 370 x 360, so this places it, with its top at 590 - 155
  // - 360 = 75.
  playerView_->setGeometry(frame(0, 155, 370, 360));

  auto* close = new XButton(mainScreenView_);
  close->setObjectName(QStringLiteral("btnClose"));
  close->setGeometry(frame(340, 558, 32, 32));
  close->setFocusPolicy(Qt::NoFocus);
  auto* glyph = new TutorialImageView(close);
  glyph->setGeometry(0, 0, 32, 32);
  glyph->setImageNamed(QStringLiteral("close"));
  connect(close, &XButton::clicked, this, &TutorialWindowController::close_click);
  btnClose_ = close;

  // Every element but the band, the name, the slogan and the close button starts hidden.
  for (const Screen s : {Screen::Install, Screen::Installing, Screen::AllowExtension, Screen::Video, Screen::Settings}) {
    for (QWidget* view : screenViews(s)) {
      // The resting x has to be stored before the first slide moves the view.
      view->setProperty(kHomeX, view->x());
      view->hide();
    }
  }
  btnClose_->raise();

  splashScreenView_ = new XView(mainView);
  splashScreenView_->setObjectName(QStringLiteral("splashScreenView"));
  splashScreenView_->setGeometry(frame(0, 0, 370, 590));
  splashScreenView_->setBackgroundColor(Qt::white);
  splashScreenView_->setPreventMouseClick(true);
  auto* title = label(splashScreenView_, "splashTitle", frame(0, 231, 370, 128), TL("Tarnwell"), font(41), QColor(),
                      Qt::AlignHCenter | Qt::AlignVCenter);
  title->setWordWrap(true);
  label(splashScreenView_, "splashNotice", frame(0, 20, 370, 16), TL("Copyright © 2026 Vexorin. All rights reserved."),
        font(9, QFont::Light), hex("#666666"), Qt::AlignHCenter | Qt::AlignVCenter);
  // Both layers start transparent, so the window is plain white until beginSplash() fades the
  // splash in.
  SlideAnimator::setOpacity(splashScreenView_, 0);
  SlideAnimator::setOpacity(mainScreenView_, 0);
  mainScreenView_->hide();
}

// The order in each list sets the stagger of the slides: a view starts 0.1 s after the one before
// it, so the sixth view of Settings starts 0.5 s after the first.
std::vector<QWidget*> TutorialWindowController::screenViews(Screen screen) const {
  switch (screen) {
    case Screen::Install:
      return {iconWithExtension_, lbInstall_, btnInstallPlugin_};
    case Screen::Installing:
      return {lbInstalling_, progressView_};
    case Screen::AllowExtension:
      return {lbAllowKextTitle_, lbAllowKextSubtitle_, tvSteps_, btnAllow_};
    case Screen::Video:
      return {playerView_, btnStart2use_};
    case Screen::Settings:
      return {lbCustomizeTitle_, cbAutoMount_, lbAutoMount_, cbLaunchAtStartup_, lbLaunchAtStartup_, btnComplete_};
    default:
      // Splash and Closed have no sliding views, so a slide from or to them has nothing to move on
      // that side.
      return {};
  }
}

QWidget* TutorialWindowController::element(const char* name) const {
  const QString wanted = QString::fromLatin1(name);
  // findChild() searches descendants only, so the window's own name is tested apart. An unknown
  // name gives null.
  if (window_->objectName() == wanted)
    return window_;
  return window_->findChild<QWidget*>(wanted);
}

bool TutorialWindowController::isPluginInstalled() const {
  // Both files must exist; one alone counts as not installed. The disk is asked on each call, so
  // the answer can change while the installer runs.
  return QFileInfo::exists(env_.bundlePath + QStringLiteral("/stelvane")) &&
         QFileInfo::exists(env_.bundlePath + QStringLiteral("/corbeld"));
}

bool TutorialWindowController::installerPackageExists() const {
  return QFileInfo::exists(env_.installerPackage());
}

bool TutorialWindowController::checkTimerRunning() const {
  // A stopped timer object is kept by stopCheck(), so the pointer alone does not tell whether the
  // check runs.
  return checkTimer_ && checkTimer_->isValid();
}

void TutorialWindowController::showWindow() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Moving the centre back by 185 and 295 puts the middle of the window on the middle of the
    // area that panels leave free.
    window_->move(area.center() - QPoint(kWidth / 2, kHeight / 2));
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  // The install screen needs both a missing plug-in and a package to install. With the plug-in
  // present, or with no package, the other path skips it.
  if (installerPackageExists() && !isPluginInstalled())
    showAppStoreTutorial();
  else
    showWebsitesTutorial();
}

void TutorialWindowController::runModal() {
  // Modality has to be set before the window is shown to take effect.
  window_->setWindowModality(Qt::ApplicationModal);
  QEventLoop loop;
  connect(this, &TutorialWindowController::windowWillClose, &loop, &QEventLoop::quit);
  showWindow();
  // If the window closed during showWindow(), quit() came before the loop ran and had no effect;
  // entering the loop then would wait for a signal that has already gone.
  if (screen_ != Screen::Closed)
    loop.exec();
}

// The splash fades in from 0 to 1 s and stays until 2 s; from 2 to 4 s it fades out while the main
// screen fades in. atGroupStart runs at 2 s and atGroupEnd at 4 s. Closing the window in between
// cancels the steps still to come.
void TutorialWindowController::beginSplash(std::function<void()> atGroupStart, std::function<void()> atGroupEnd) {
  screen_ = Screen::Splash;
  splashScreenView_->show();
  splashScreenView_->raise();
  mainScreenView_->hide();
  SlideAnimator::setOpacity(mainScreenView_, 0);
  animator_->addFade(splashScreenView_, 0, 1, XMediaTime::now(), 1.0);
  delays_->after(2000ms, [this, atGroupStart, atGroupEnd] {
    // The group: the main screen fades in over the splash, which fades away and goes.
    mainScreenView_->show();
    // One start time for both fades keeps them in step.
    const double now = XMediaTime::now();
    animator_->addFade(mainScreenView_, 0, 1, now, 2.0);
    animator_->addFade(splashScreenView_, 1, 0, now, 2.0);
    atGroupStart();
    delays_->after(2000ms, [this, atGroupEnd] {
      // The delay runs on the scheduler and the fades on the media clock, so the fades need not
      // have reached their ends here. They are removed and the final state is set outright.
      animator_->removeAnimations(splashScreenView_);
      animator_->removeAnimations(mainScreenView_);
      SlideAnimator::setOpacity(mainScreenView_, 1);
      splashScreenView_->hide();
      atGroupEnd();
    });
  });
}

void TutorialWindowController::showAppStoreTutorial() {
  beginSplash([] {},
              [this] {
                // Until the splash has gone screen_ stays Splash, so installPlugin_click() ignores
                // calls. The views slide in only now, over a fully visible main screen.
                screen_ = Screen::Install;
                setupTransactionAnimation(screenViews(Screen::Install), {}, true);
                focusScreen(Screen::Install);
              });
}

void TutorialWindowController::showWebsitesTutorial() {
  // The target is settled before the splash starts; a permission granted during the splash does
  // not change it.
  const Screen target = screenAfterInstall();
  beginSplash(
      [this, target] {
        // Unlike the install path, this one sets the screen when the cross-fade starts. Its views
        // are put at their resting places without a slide and appear with the main screen.
        screen_ = target;
        for (QWidget* view : screenViews(target)) {
          animator_->removeAnimations(view);
          view->move(view->property(kHomeX).toInt(), view->y());
          SlideAnimator::setOpacity(view, 1);
          view->show();
        }
        focusScreen(target);
      },
      [] {});
}

TutorialWindowController::Screen TutorialWindowController::screenAfterInstall() const {
  // A hook that is not set counts as false, both here and for the permission below.
  const bool prompt = env_.shouldLoadAllowExtensionPrompt && env_.shouldLoadAllowExtensionPrompt();
  const bool allowed = env_.isExtensionAllowed && env_.isExtensionAllowed();
  // The allow screen comes only when the prompt is wanted and the permission is missing; the other
  // three combinations go straight to the video.
  return prompt && !allowed ? Screen::AllowExtension : Screen::Video;
}

void TutorialWindowController::setupTransactionAnimation(const std::vector<QWidget*>& in,
                                                        const std::vector<QWidget*>& out, bool forward) {
  // The slides share this start time, and view i begins 0.1 * i seconds later. Going forward to
  // AllowExtension, btnAllow_ is fourth, so it sets off after 0.3 s from x = 370 towards its
  // resting x of 66.
  const double timeBase = XMediaTime::now();
  const int parentWidth = mainScreenView_->width();
  for (size_t i = 0; i < in.size(); ++i) {
    QWidget* view = in[i];
    // A slide still running from an earlier move would go on setting the view's position against
    // the new one.
    animator_->removeAnimations(view);
    view->show();
    view->raise();
    SlideAnimator::setOpacity(view, 1);
    const int home = view->property(kHomeX).toInt();
    animator_->addSpring(view, forward ? parentWidth : -view->width(), home, timeBase + 0.1 * double(i));
  }
  // Forward, a view ends at x = -390, so that even one 370 px wide is 20 px clear of the left
  // edge. Backward, it ends at 370, just past the right edge.
  for (size_t i = 0; i < out.size(); ++i) {
    QWidget* view = out[i];
    animator_->removeAnimations(view);
    view->show();
    SlideAnimator::setOpacity(view, 1);
    const int home = view->property(kHomeX).toInt();
    // Outgoing views stay where they end, outside the window.
    animator_->addSpring(view, home, forward ? -(parentWidth + 20) : parentWidth, timeBase + 0.1 * double(i));
  }
  // Incoming views were raised above everything else, so the close button has to come back on top
  // last.
  btnClose_->raise();
}

QWidget* TutorialWindowController::mainButton(Screen screen) const {
  switch (screen) {
    case Screen::Install:
      return btnInstallPlugin_;
    case Screen::AllowExtension:
      return btnAllow_;
    case Screen::Video:
      return btnStart2use_;
    case Screen::Settings:
      return btnComplete_;
    default:
      return nullptr;
  }
}

// On a screen without a button the window itself takes the focus, so that keys still reach
// eventFilter(), which watches only the window.
void TutorialWindowController::focusScreen(Screen screen) {
  // Tab goes round the shown screen's controls only: those of other screens rest hidden or
  // outside the window.
  const std::vector<QWidget*> shown = screenViews(screen);
  for (QWidget* control : std::initializer_list<QWidget*>{btnInstallPlugin_, tvSteps_, btnAllow_, btnStart2use_,
                                                          cbLaunchAtStartup_, cbAutoMount_, btnComplete_}) {
    const bool on = std::find(shown.begin(), shown.end(), control) != shown.end();
    control->setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
  }
  if (QWidget* button = mainButton(screen))
    button->setFocus(Qt::OtherFocusReason);
  else
    window_->setFocus(Qt::OtherFocusReason);
}

void TutorialWindowController::moveTo(Screen to, bool forward) {
  // Read before screen_ changes, since the outgoing views are those of the screen being left.
  const Screen from = screen_;
  std::vector<QWidget*> in = screenViews(to);
  std::vector<QWidget*> out = screenViews(from);
  // The icon is in Install's list but stays in view while installing. Install to Installing
  // therefore leaves it out of `out`, the way back leaves it out of `in`, and only moving on from
  // Installing slides it away with the label and the ring.
  if (from == Screen::Installing && to != Screen::Install)
    out = {iconWithExtension_, lbInstalling_, progressView_};
  if (from == Screen::Installing && to == Screen::Install)
    in = {lbInstall_, btnInstallPlugin_};
  if (from == Screen::Install && to == Screen::Installing)
    out = {lbInstall_, btnInstallPlugin_};
  if (to == Screen::Video)
    in = {playerView_, btnStart2use_};
  // The screen changes at once, not when the slides end, so a second click on a button that is
  // sliding out fails its handler's test.
  screen_ = to;
  setupTransactionAnimation(in, out, forward);
  focusScreen(to);
}

void TutorialWindowController::installPlugin_click() {
  if (screen_ != Screen::Install)
    return;
  // The move comes before the check is set up, because timerCallback() acts only while the screen
  // is Installing.
  moveTo(Screen::Installing, true);
  // A wizard that does not start shows up at the first check: no tarnwell-setup runs.
  if (env_.startDetached)
    env_.startDetached(env_.wizard(), {env_.installerPackage()});
  setupInstallingCheckTimer();
}

void TutorialWindowController::setupInstallingCheckTimer() {
  if (checkTimerRunning())
    return;
  // After a failed attempt the stopped timer is still held; a new attempt replaces it with a fresh
  // one.
  checkTimer_ = std::make_unique<platform::SchedulerTimer>(*env_.scheduler, 1000ms, [this] { timerCallback(); });
  checkTimer_->start();
  delays_->after(1000ms, [this] { timerCallback(); });
}

// Stops the timer but keeps the object, as timerCallback() calls this from within that timer's own
// callback, where destroying it could free the function that is running.
void TutorialWindowController::stopCheck() {
  if (checkTimer_)
    checkTimer_->stop();
}

void TutorialWindowController::timerCallback() {
  // The extra tick may come after the check has ended: it must not move the screens again.
  if (!checkTimerRunning() || screen_ != Screen::Installing)
    return;
  // Tested before the process, so that a wizard which has finished its work and exited is not
  // taken for a failed one.
  if (isPluginInstalled() || !installerPackageExists()) {
    stopCheck();
    moveTo(screenAfterInstall(), true);
    return;
  }
  // Without the hook the wizard counts as not running, and the first check that finds no plug-in
  // returns to the install screen.
  if (!env_.isProcessRunning || !env_.isProcessRunning(kWizardProcessName)) {
    stopCheck();
    moveTo(Screen::Install, false);
  }
}

void TutorialWindowController::allowExtension_click() {
  if (screen_ != Screen::AllowExtension)
    return;
  // The permission is asked anew on each click. Without the hook it counts as missing and the
  // alert comes.
  if (env_.isExtensionAllowed && env_.isExtensionAllowed()) {
    moveTo(Screen::Video, true);
    return;
  }
  XAlert* alert = XAlert::alertWithMessageText(TL("请允许系统扩展后继续"), TL("Ok"), QString(), QString(),
                                               TL("请先按照上述步骤完成允许系统扩展，点击下一步再试。"));
  alert->setObjectName(QStringLiteral("allowExtensionAlert"));
  // The screen stays AllowExtension under the alert, so the same button can be tried again.
  alert->compatibleBeginSheetModalForWindow(window_, {});
}

void TutorialWindowController::start2use_click() {
  if (screen_ != Screen::Video)
    return;
  moveTo(Screen::Settings, true);
}

void TutorialWindowController::completeSetting_click() {
  if (screen_ != Screen::Settings)
    return;
  // Both settings are passed on before close_click(), which ends the application when the plug-in
  // is not installed. That can happen here, since a missing package also leads to this screen.
  if (env_.setAutoMountNtfsAsRW)
    env_.setAutoMountNtfsAsRW(cbAutoMount_->isChecked());
  if (env_.setStartup)
    env_.setStartup(cbLaunchAtStartup_->isChecked());
  close_click();
}

void TutorialWindowController::close_click() {
  // Before the plug-in is installed the window is not closed here: the terminate hook is called,
  // and without one nothing happens.
  if (!isPluginInstalled()) {
    if (env_.terminate)
      env_.terminate();
    return;
  }
  closeWindow();
}

void TutorialWindowController::closeWindow() {
  if (screen_ == Screen::Closed)
    return;
  // close() sends its event to eventFilter() before it returns. The flag lets that event pass, so
  // that the closing is recorded once, below.
  closing_ = true;
  window_->close();
  closing_ = false;
  markClosed();
}

// Reached from closeWindow() and from the window manager's close. The test above the work lets
// windowWillClose go out only once.
void TutorialWindowController::markClosed() {
  if (screen_ == Screen::Closed)
    return;
  stopCheck();
  // A splash step still waiting would otherwise show views and set screen_ again after the
  // closing.
  delays_->cancel();
  // Set before the signal, so that its receivers already find the screen Closed.
  screen_ = Screen::Closed;
  emit windowWillClose();
}

bool TutorialWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    // The window manager's close and Escape are the close button.
    if (event->type() == QEvent::Close && !closing_) {
      if (!isPluginInstalled()) {
        // ignore() refuses the close, and returning true keeps the window's own handler from
        // accepting it after all.
        event->ignore();
        close_click();
        return true;
      }
      // The window is closing already, so the end is only recorded and the event goes on to the
      // window. closeWindow() would call close() again from inside it.
      markClosed();
      return false;
    }
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      close_click();
      return true;
    }
    // Return presses the shown screen's button, wherever the focus is (Space presses the control
    // that has it; a link in the steps takes Return itself).
    if (event->type() == QEvent::KeyPress && (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return ||
                                              static_cast<QKeyEvent*>(event)->key() == Qt::Key_Enter)) {
      // The splash and the installing screen have no button; Return is swallowed there without
      // effect.
      if (auto* button = qobject_cast<XButton*>(mainButton(screen_)); button && button->isVisible() && button->isEnabled())
        button->click();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void TutorialWindowController::setupStepsText() {
  // The same string is inserted and searched, which keeps the link positions right in each
  // language.
  const QString text = TL(kStepsKey);
  QTextDocument* document = tvSteps_->document();
  document->clear();
  document->setDefaultFont(font(14));
  QTextCursor cursor(document);
  QTextCharFormat plain;
  plain.setFont(font(14));
  plain.setForeground(QColor::fromRgbF(0.4f, 0.4f, 0.4f));
  // The whole text goes in plain first; linkFirst() then lays the link format over parts of it.
  cursor.insertText(text, plain);
  // The anchors are looked up like the text, so that each language links its own words.
  linkFirst(*document, text, TL("系统偏好设置->安全性与隐私"), QString::fromLatin1(kPreferencePaneMarker));
  linkFirst(*document, text, TL("重新加载它"), QString::fromLatin1(kReloadMarker));
}

// Opens the local help page from the resources through the openUrl hook. Both the first link and a
// finished reload lead here.
void TutorialWindowController::openPreferencePane() {
  if (env_.openUrl)
    env_.openUrl(QUrl::fromLocalFile(env_.helpPage()));
}

void TutorialWindowController::textViewClickedOnLink(const QUrl& link) {
  const QString address = link.toString();
  if (address == QLatin1String(kPreferencePaneMarker)) {
    openPreferencePane();
    return;
  }
  if (address == QLatin1String(kReloadMarker)) {
    // The pointer turns null when the controller is destroyed, so a reload callback that comes
    // after that does nothing.
    QPointer<TutorialWindowController> self(this);
    platform::LoadFuseAgain(env_.runner, env_.rootHelper.toStdString(), env_.scheduler, env_.runInBackground, [self] {
      if (self)
        self->openPreferencePane();
    });
    return;
  }
  // An address that is neither marker is handed on unchanged.
  if (env_.openUrl)
    env_.openUrl(link);
}
