// The shell's launch with the tutorial, the tip and the About window wired in: a first launch runs
// the tutorial before the menu exists; the About item opens one window, refilled each time.
#include <QAction>
#include <QLabel>

#include <gtest/gtest.h>

#include "AboutWindowController.h"
#include "AppDelegate.h"
#include "AppUiTestSupport.h"
#include "ArrowWindowController.h"
#include "TutorialWindowController.h"

TEST(Launch, AFirstLaunchRunsTheTutorialFirstAndAboutIsOneWindow) {
  uitest::World world;
  AppDelegate app{world.actions, world.settings};
  app.setUrlOpener([](const QUrl&) {});
  bool menuAtTutorial = true;
  int tutorials = 0;
  app.setTutorialPresenter([&](TutorialWindowController& tutorial) {
    ++tutorials;
    menuAtTutorial = app.menu() != nullptr;
    // The tests' program has no plug-in beside it: the tutorial offers the install.
    EXPECT_FALSE(tutorial.isPluginInstalled());
  });
  app.applicationDidFinishLaunching();
  EXPECT_EQ(tutorials, 1);
  EXPECT_FALSE(menuAtTutorial);
  ASSERT_NE(app.menu(), nullptr);
  ASSERT_NE(app.tutorialWindowController(), nullptr);
  // Offscreen there is no tray: the tip has no icon to hang under and does not blink.
  ASSERT_NE(app.arrowWindowController(), nullptr);
  EXPECT_FALSE(app.arrowWindowController()->isBlinking());

  app.menuItem("menuItemAbout")->trigger();
  AboutWindowController* about = app.aboutWindowController();
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->window()->isVisible());
  EXPECT_TRUE(about->lbVersion()->text().startsWith(QStringLiteral("Version: ")));
  about->window()->close();
  app.menuItem("menuItemAbout")->trigger();
  EXPECT_EQ(app.aboutWindowController(), about);
  EXPECT_TRUE(about->window()->isVisible());
  uitest::DismissAlerts();
}
