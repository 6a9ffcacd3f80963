/*
 * Runs the installer window as one list of pages, shown through a stacked widget with a matching
 * sidebar. The constructor builds the fixed pages, loadPlugins slips the plug-ins' panes in before
 * the last one, and showPage alone changes the current index. Changes of page by button, by a
 * pane's request or after the install go through move, which makes the leaving pane's callbacks
 * around showPage. The root helper runs through the background hook, and its result returns
 * through the scheduler to installDone. The installing, installed and done flags decide what the
 * buttons may do and which status is emitted.
 */
#include "SetupWizard.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibrary>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "PrivilegedRunner.h"
#include "SchedulerTimer.h"

using installer::InstallerDirection;
using installer::InstallerDirectionBackward;
using installer::InstallerDirectionForward;

namespace {

// Plain text is forced because these labels also show folder paths and failure reasons, which Qt
// would otherwise test for markup.
QLabel* textLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

}  // namespace

// /opt/app/Resources/installer.pkg gives /opt/app, while /opt/app/installer.pkg gives an empty
// string. cdUp also fails when the folder above does not exist, which yields an empty string too.
QString SetupWizard::targetFolderOf(const QString& packagePath) {
  const QFileInfo package(packagePath);
  if (package.fileName() != QLatin1String("installer.pkg"))
    return QString();
  QDir resources = package.absoluteDir();
  if (resources.dirName() != QLatin1String("Resources") || !resources.cdUp())
    return QString();
  return resources.absolutePath();
}

SetupWizard::SetupWizard(installer::InstallerEnvironment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
  environment_.packagePath = QFileInfo(environment_.packagePath).absoluteFilePath();
  // Set before buildPages, whose introduction prints this folder. An empty result makes install()
  // fail without running the helper.
  environment_.targetFolder = targetFolderOf(environment_.packagePath);
  delays_ = std::make_unique<platform::SchedulerDelays>(*environment_.scheduler);
  setWindowTitle(QStringLiteral("Install Tarnwell Plug-in"));
  setObjectName(QStringLiteral("SetupWizard"));
  buildPages();
  showPage(0, InstallerDirectionForward);
}

// The order is explicit because posted moves capture this object, and plain member destruction
// would drop pages_ before sections_, whose panes hold a way back to the wizard.
SetupWizard::~SetupWizard() {
  delays_.reset();
  // Panes' views belong to their panes: take them out of the stack before the sections go.
  for (const Page& page : pages_) {
    if (page.pane) {
      // removeWidget leaves the stack as the view's parent, so the parent has to be cleared as
      // well.
      stack_->removeWidget(page.widget);
      page.widget->setParent(nullptr);
    }
  }
  sections_.clear();
}

// Summary has to be added last, since addPage puts a pane just before the final entry. current_ is
// still -1 here, so no sidebar title is bold until the constructor calls showPage.
void SetupWizard::buildPages() {
  resize(640, 440);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 12);
  auto* body = new QHBoxLayout;
  body->setSpacing(0);
  outer->addLayout(body, 1);

  auto* side = new QWidget(this);
  side->setObjectName(QStringLiteral("sidebar"));
  side->setFixedWidth(170);
  side->setAutoFillBackground(true);
  QPalette sidePalette = side->palette();
  sidePalette.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
  side->setPalette(sidePalette);
  sidebar_ = new QVBoxLayout(side);
  sidebar_->setContentsMargins(18, 24, 12, 12);
  sidebar_->setSpacing(10);
  body->addWidget(side);

  auto* right = new QVBoxLayout;
  right->setContentsMargins(20, 16, 20, 0);
  heading_ = new QLabel(this);
  QFont headingFont = heading_->font();
  headingFont.setPixelSize(18);
  headingFont.setBold(true);
  heading_->setFont(headingFont);
  right->addWidget(heading_);
  stack_ = new QStackedWidget(this);
  right->addWidget(stack_, 1);
  body->addLayout(right, 1);

  auto* intro = new QWidget;
  auto* introLayout = new QVBoxLayout(intro);
  introLayout->addWidget(textLabel(
      QStringLiteral("This package installs the Tarnwell plug-in: the mount service and the helper that let Tarnwell "
                     "read and write Windows drives.\n\nIt will be installed into:\n%1\n\nInstalling asks for an "
                     "administrator's password.")
          .arg(environment_.targetFolder.isEmpty() ? QStringLiteral("(unknown)") : environment_.targetFolder),
      intro));
  introLayout->addStretch(1);
  addPage(Step::Introduction, QStringLiteral("Introduction"), intro, nullptr);

  auto* install = new QWidget;
  auto* installLayout = new QVBoxLayout(install);
  installText_ = textLabel(QStringLiteral("Click Install to put the Tarnwell plug-in in place."), install);
  installLayout->addWidget(installText_);
  progress_ = new QProgressBar(install);
  // An empty range makes Qt draw a busy bar; install() learns nothing until the helper has ended.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->hide();
  installLayout->addWidget(progress_);
  installStatus_ = textLabel(QString(), install);
  installStatus_->setObjectName(QStringLiteral("installStatus"));
  installLayout->addWidget(installStatus_);
  installLayout->addStretch(1);
  addPage(Step::Installation, QStringLiteral("Installation"), install, nullptr);

  auto* summary = new QWidget;
  auto* summaryLayout = new QVBoxLayout(summary);
  summaryLayout->addWidget(
      textLabel(QStringLiteral("The installation was completed successfully.\n\nClick Close to finish."), summary));
  summaryLayout->addStretch(1);
  addPage(Step::Summary, QStringLiteral("Summary"), summary, nullptr);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(20, 0, 20, 0);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  back_ = new QPushButton(QStringLiteral("Go Back"), this);
  continue_ = new QPushButton(QStringLiteral("Continue"), this);
  continue_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  buttons->addWidget(back_);
  buttons->addWidget(continue_);
  outer->addLayout(buttons);
  connect(continue_, &QPushButton::clicked, this, &SetupWizard::continueClicked);
  connect(back_, &QPushButton::clicked, this, &SetupWizard::backClicked);
  connect(cancel_, &QPushButton::clicked, this, &SetupWizard::cancelClicked);
  updateSidebar();
}

// Keeps pages_ and the stack in the same order. With Summary at index 2, the first pane goes in at
// 2 and the second at 3, so panes keep their loading order. current_ is not adjusted, so panes
// have to be added before Summary is showing.
void SetupWizard::addPage(Step step, const QString& title, QWidget* widget, installer::InstallerPane* pane) {
  Page page{step, title, widget, pane};
  if (step == Step::Pane) {
    // Panes go before the summary.
    pages_.insert(pages_.end() - 1, page);
    stack_->insertWidget(stack_->count() - 1, widget);
    panes_.push_back(pane);
  } else {
    pages_.push_back(page);
    stack_->addWidget(widget);
  }
}

// A library that cannot be resolved is reported in `errors`; a section that declines or has no
// pane is skipped silently and deleted by its unique_ptr.
int SetupWizard::loadPlugins(QStringList* errors) {
  const QDir plugins(QDir(environment_.packagePath).filePath(QStringLiteral("Plugins")));
  int added = 0;
  const QStringList names = plugins.entryList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
  for (const QString& name : names) {
    QLibrary library(plugins.filePath(name));
    // Plug-ins stay loaded for the wizard's life: their panes' code runs until the end.
    library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    // resolve() loads the library first if needed, so null covers both a file that would not load
    // and one without the entry symbol.
    auto create = reinterpret_cast<installer::InstallerSectionFactory>(library.resolve(installer::kInstallerSectionEntry));
    if (!create) {
      if (errors)
        *errors << name + QStringLiteral(": ") + library.errorString();
      continue;
    }
    std::unique_ptr<installer::InstallerSection> section(create(this));
    if (!section || !section->shouldLoad())
      continue;
    // Must come before firstPane, because a section may build its pane here.
    section->willLoadMainNib();
    installer::InstallerPane* pane = section->firstPane();
    if (!pane || !pane->contentView())
      continue;
    addPage(Step::Pane, pane->title(), pane->contentView(), pane);
    sections_.push_back(std::move(section));
    ++added;
  }
  updateSidebar();
  updateButtons();
  return added;
}

SetupWizard::Step SetupWizard::currentStep() const {
  return current_ < 0 ? Step::Introduction : pages_[size_t(current_)].step;
}

installer::InstallerPane* SetupWizard::currentPane() const {
  return current_ < 0 ? nullptr : pages_[size_t(current_)].pane;
}

QString SetupWizard::statusText() const {
  return installStatus_->text();
}

void SetupWizard::setNextEnabled(bool enabled) {
  nextEnabled_ = enabled;
  updateButtons();
}

void SetupWizard::setPreviousEnabled(bool enabled) {
  previousEnabled_ = enabled;
  updateButtons();
}

// The target is worked out when the posted call runs, so it is the page after whichever one is
// showing then; on the last page nothing happens.
void SetupWizard::gotoNextPane() {
  // Asked from inside a pane's own call: move once that call has returned.
  delays_->post([this] {
    if (current_ >= 0 && current_ + 1 < int(pages_.size()))
      move(current_ + 1, InstallerDirectionForward, false);
  });
}

// Both flags are reset before the pane is told it is entered, so a button it disables in
// willEnterPane or didEnterPane stays disabled. During willEnterPane current_ still names the page
// being left.
void SetupWizard::showPage(int index, InstallerDirection direction) {
  const Page& page = pages_[size_t(index)];
  nextEnabled_ = true;
  previousEnabled_ = true;
  if (page.pane)
    page.pane->willEnterPane(direction);
  current_ = index;
  stack_->setCurrentWidget(page.widget);
  heading_->setText(page.title);
  if (page.pane)
    page.pane->didEnterPane(direction);
  updateSidebar();
  updateButtons();
}

// A refusal comes before anything has changed. The old pane is remembered first because
// currentPane() names the new one after showPage; its didExitPane therefore runs after the new
// pane's didEnterPane.
void SetupWizard::move(int index, InstallerDirection direction, bool ask) {
  if (index < 0 || index >= int(pages_.size()) || index == current_)
    return;
  installer::InstallerPane* leaving = currentPane();
  if (leaving) {
    if (ask && !leaving->shouldExitPane(direction))
      return;
    leaving->willExitPane(direction);
  }
  showPage(index, direction);
  if (leaving)
    leaving->didExitPane(direction);
}

// The flags are tested here as well as on the button, because a public slot can be called without
// a click. On the Installation page a press before the install only starts it; installDone then
// moves on.
void SetupWizard::continueClicked() {
  if (installing_ || !nextEnabled_ || done_)
    return;
  switch (currentStep()) {
    case Step::Installation:
      if (!installed_) {
        install();
        return;
      }
      break;
    case Step::Summary:
      // Set before close() so that closeEvent does not emit finished a second time.
      done_ = true;
      emit finished(0);
      close();
      return;
    default:
      break;
  }
  move(current_ + 1, InstallerDirectionForward, true);
}

// A first pane at index 2 has Installation before it, so once installed Back is refused there; a
// second pane at index 3 can still go back to 2.
void SetupWizard::backClicked() {
  if (installing_ || !previousEnabled_ || current_ <= 0 || done_)
    return;
  // Nothing goes back before an install that has happened.
  if (installed_ && pages_[size_t(current_ - 1)].step == Step::Installation)
    return;
  move(current_ - 1, InstallerDirectionBackward, true);
}

void SetupWizard::cancelClicked() {
  if (installing_ || done_)
    return;
  done_ = true;
  emit finished(installed_ ? 0 : 1);
  close();
}

void SetupWizard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placed_ || event->spontaneous())
    return;
  placed_ = true;
  // Wholly on the screen the pointer is on, in its middle: left to itself the window would open
  // wherever the window manager puts new windows (under the pointer, at the tutorial's button
  // near the bottom), partly below the screen's edge.
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen)
    screen = this->screen();
  if (!screen)
    return;
  const QRect area = screen->availableGeometry();
  // Room for the window manager's title bar and frame, which the window's own size leaves out.
  constexpr int kTitle = 40, kFrame = 8;
  // On a 1920 by 1080 area at the origin the limit is 1904 by 1032, so a 640 by 440 window keeps
  // its size and lands at x = 640, y = 40 + (1080 - 48 - 440) / 2 = 336. The minimum size hint
  // wins over the limit.
  resize(size().boundedTo(QSize(area.width() - 2 * kFrame, area.height() - kTitle - kFrame)).expandedTo(minimumSizeHint()));
  // Qualified because the class's own three-argument move hides the QWidget one.
  QWidget::move(area.left() + (area.width() - width()) / 2, area.top() + kTitle + (area.height() - kTitle - kFrame - height()) / 2);
}

void SetupWizard::closeEvent(QCloseEvent* event) {
  if (installing_) {
    event->ignore();
    return;
  }
  if (!done_) {
    done_ = true;
    emit finished(installed_ ? 0 : 1);
  }
  QWidget::closeEvent(event);
}

// What the work needs is copied into the lambda, so it reads no member of the wizard off the main
// thread. Without a background hook it runs inline and blocks, but the result still goes through
// the scheduler.
void SetupWizard::install() {
  if (environment_.targetFolder.isEmpty()) {
    installDone(false, QStringLiteral("The package is not inside an application's Resources folder."));
    return;
  }
  installing_ = true;
  installStatus_->setText(QStringLiteral("Installing…"));
  progress_->show();
  updateButtons();
  std::shared_ptr<platform::PrivilegedRunner> runner = environment_.runner;
  const std::vector<std::string> argv{environment_.rootHelper.toStdString(), "install-plugin",
                                      environment_.packagePath.toStdString()};
  platform::Scheduler* scheduler = environment_.scheduler;
  // A weak reference, so pending work does not keep the flag alive: once the wizard is gone it has
  // expired, and the posted result is dropped before `this` is used.
  std::weak_ptr<bool> alive = alive_;
  auto work = [runner, argv, scheduler, alive, this] {
    platform::PrivilegedResult result;
    if (runner)
      result = runner->Run(argv);
    QString why;
    using Outcome = platform::PrivilegedResult::Outcome;
    if (result.outcome == Outcome::Dismissed)
      why = QString::fromUtf8(platform::kAdministratorPasswordRequired);
    else if (result.outcome == Outcome::NotAuthorized)
      why = QStringLiteral("The administrator's authorization was refused.");
    else if (result.outcome == Outcome::NotStarted)
      why = QStringLiteral("The installer helper could not be started.");
    else if (!result.Succeeded())
      why = QStringLiteral("The installer helper failed (status %1).").arg(result.exitStatus);
    const bool ok = result.Succeeded();
    // Posted back because Qt widgets may be touched only from the GUI thread.
    scheduler->post([alive, this, ok, why] {
      if (!alive.expired())
        installDone(ok, why);
    });
  };
  if (environment_.runInBackground)
    environment_.runInBackground(std::move(work));
  else
    work();
}

// On failure installed_ stays false, so the button still reads Install and another press tries
// again. On success showPage refreshes the buttons, and a next page exists because Summary is
// last.
void SetupWizard::installDone(bool ok, const QString& why) {
  installing_ = false;
  progress_->hide();
  if (!ok) {
    installStatus_->setText(QStringLiteral("The plug-in was not installed. ") + why);
    updateButtons();
    return;
  }
  installed_ = true;
  installStatus_->setText(QStringLiteral("The plug-in is installed."));
  move(current_ + 1, InstallerDirectionForward, false);
}

// Works out the buttons from the flags and the current page, so a change to either needs a call
// here afterwards. Back repeats the rule of backClicked.
void SetupWizard::updateButtons() {
  const Step step = currentStep();
  bool backOk = previousEnabled_ && current_ > 0 && !installing_ && step != Step::Summary;
  if (installed_ && current_ > 0 && pages_[size_t(current_ - 1)].step == Step::Installation)
    backOk = false;
  if (installed_ && step == Step::Installation)
    backOk = false;
  back_->setEnabled(backOk);
  continue_->setEnabled(nextEnabled_ && !installing_);
  cancel_->setEnabled(!installing_);
  if (step == Step::Installation && !installed_)
    continue_->setText(QStringLiteral("Install"));
  else if (step == Step::Summary)
    continue_->setText(QStringLiteral("Close"));
  else
    continue_->setText(QStringLiteral("Continue"));
}

void SetupWizard::updateSidebar() {
  if (!sidebar_)
    return;
  // A layout item does not own its widget, so the labels are deleted separately; the takeAt loop
  // then clears what is left, such as the stretch.
  for (QLabel* label : sidebarLabels_)
    delete label;
  sidebarLabels_.clear();
  while (QLayoutItem* item = sidebar_->takeAt(0))
    delete item;
  for (size_t i = 0; i < pages_.size(); ++i) {
    auto* label = new QLabel(pages_[i].title, sidebar_->parentWidget());
    QFont font = label->font();
    font.setBold(int(i) == current_);
    label->setFont(font);
    if (int(i) != current_) {
      QPalette p = label->palette();
      p.setColor(QPalette::WindowText, QColor(0x77, 0x77, 0x77));
      label->setPalette(p);
    }
    sidebar_->addWidget(label);
    sidebarLabels_.push_back(label);
  }
  sidebar_->addStretch(1);
}
