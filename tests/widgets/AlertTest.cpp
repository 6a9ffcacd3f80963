// The alert: answers, one call of the completion, modality, keys and plain text.
#include "XAlert.h"
#include "XLabel.h"
#include "XWindow.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Records each code a completion receives, in order, so a test can tell no call, one call and a
// repeated call apart. The handler captures this object by pointer, so it must outlive any alert
// that may still call it.
struct Calls {
  std::vector<int> codes;
  std::function<void(int)> handler() {
    return [this](int code) { codes.push_back(code); };
  }
};

// A deleteLater takes effect only when its event is delivered, and no event loop runs in these
// tests. This delivers the pending deletions for all objects at once, so a test decides when an
// answered alert goes away.
void flushDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The codes are 1 for the default button, 0 for the alternate and -1 for the other. Escape and
// closing take the least committing button there is: the alternate, else the other, else the
// default, as the last four rows show.
TEST(XAlertTest, EachWayOfEndingGivesItsAnswerOnce) {
  struct Row {
    const char* how;
    const char* alternate;
    const char* other;
    std::function<void(XAlert&)> end;
    int code;
  } rows[] = {
      {"default", "Cancel", "Help", [](XAlert& a) { QTest::mouseClick(a.defaultButton(), Qt::LeftButton); }, 1},
      {"alternate", "Cancel", "Help", [](XAlert& a) { QTest::mouseClick(a.alternateButton(), Qt::LeftButton); }, 0},
      {"other", "Cancel", "Help", [](XAlert& a) { QTest::mouseClick(a.otherButton(), Qt::LeftButton); }, -1},
      {"return", "Cancel", "Help", [](XAlert& a) { QTest::keyClick(&a, Qt::Key_Return); }, 1},
      {"enter", "Cancel", "", [](XAlert& a) { QTest::keyClick(&a, Qt::Key_Enter, Qt::KeypadModifier); }, 1},
      {"escape", "Cancel", "Help", [](XAlert& a) { QTest::keyClick(&a, Qt::Key_Escape); }, 0},
      {"close", "Cancel", "Help", [](XAlert& a) { a.close(); }, 0},
      {"escape, no alternate", "", "Help", [](XAlert& a) { QTest::keyClick(&a, Qt::Key_Escape); }, -1},
      {"escape, one button", "", "", [](XAlert& a) { QTest::keyClick(&a, Qt::Key_Escape); }, 1},
      {"close, one button", "", "", [](XAlert& a) { a.close(); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    XWindow window;
    window.resize(400, 300);
    window.show();
    Calls calls;
    // The QPointer turns null when the alert is deleted, which lets the end of the loop see the
    // deletion without touching freed memory.
    QPointer<XAlert> alert = XAlert::alertWithMessageText("Failed to eject the drive", "Ok", row.alternate,
                                                          row.other, "Please check the drive.");
    alert->compatibleBeginSheetModalForWindow(&window, calls.handler());
    // Opened, not run: the call has returned with the alert up and unanswered.
    ASSERT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    // Opening on a window makes that window the alert's parent, so the alert also dies with it.
    EXPECT_EQ(alert->parentWidget(), &window);
    EXPECT_FALSE(alert->isAnswered());
    EXPECT_TRUE(calls.codes.empty());
    // An empty title means the button is not created at all; the right side tests the first
    // character of the title.
    EXPECT_EQ(alert->alternateButton() != nullptr, *row.alternate != 0);
    EXPECT_EQ(alert->otherButton() != nullptr, *row.other != 0);

    row.end(*alert);
    // Comparing the whole list catches a missing call, a wrong code and a double call in one
    // check.
    ASSERT_EQ(calls.codes, std::vector<int>{row.code});
    // The alert must outlive its own answer, because the lines below still use it; its deletion
    // waits for flushDeletes.
    ASSERT_TRUE(alert);
    EXPECT_FALSE(alert->isVisible());
    // Anything later is not a second answer.
    alert->answer(XAlert::OtherReturn);
    alert->close();
    EXPECT_EQ(calls.codes, std::vector<int>{row.code});
    EXPECT_EQ(alert->returnCode(), row.code);
    flushDeletes();
    EXPECT_FALSE(alert);  // made by alertWithMessageText: gone once answered
  }
}

// Two windows are up so that the test can tell a block on the alert's own window from a block on
// the whole application.
TEST(XAlertTest, TheWindowTakesNoClicksWhileItsAlertIsUp) {
  XWindow window;
  window.resize(400, 300);
  auto* button = new QPushButton("Eject", window.mainView());
  button->setGeometry(10, 250, 80, 30);
  window.show();
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  XWindow other;  // another window stays usable
  auto* otherButton = new QPushButton("Open", other.mainView());
  otherButton->setGeometry(0, 0, 80, 30);
  other.show();
  int otherClicks = 0;
  QObject::connect(otherButton, &QPushButton::clicked, [&] { ++otherClicks; });

  // Clicks as the window system delivers them, where modality is applied.
  const auto click = [](QWidget& top, QWidget* target) {
    // The click goes to the QWindow, in the top-level window's coordinates. Aimed at the widget
    // itself, it would be handed straight to the button and pass by the modal block, so the test
    // would prove nothing.
    QTest::mouseClick(top.windowHandle(), Qt::LeftButton, {}, target->mapTo(&top, target->rect().center()));
  };
  // Declared after the window it opens on, so it is destroyed first. The window becomes its
  // parent, and a parent destroyed earlier would try to delete this stack object.
  XAlert alert("Failed to eject the drive", "Ok", "", "", "");
  alert.compatibleBeginSheetModalForWindow(&window, nullptr);
  click(window, button);
  click(other, otherButton);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(otherClicks, 1);
  click(alert, alert.defaultButton());
  EXPECT_TRUE(alert.isAnswered());
  // The same click that was dropped before now arrives. The count is 1, not 2, so the blocked
  // click was not kept and delivered later.
  click(window, button);
  EXPECT_EQ(clicks, 1);
}

TEST(XAlertTest, ReturnCanBeKeptFromConfirming) {
  XWindow window;
  window.show();
  Calls calls;
  XAlert alert("Erase all data from drive \"x\"?", "Ok", "Cancel", "", "Erasing the disk will delete all data.");
  // With this off, Return and keypad Enter neither confirm nor dismiss: no code is recorded and
  // the alert stays up. Escape keeps working and gives 0, the alternate answer.
  alert.setReturnKeyConfirms(false);
  alert.compatibleBeginSheetModalForWindow(&window, calls.handler());
  QTest::keyClick(&alert, Qt::Key_Return);
  QTest::keyClick(&alert, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_TRUE(calls.codes.empty());
  EXPECT_TRUE(alert.isVisible());
  EXPECT_FALSE(alert.defaultButton()->isDefault());
  QTest::keyClick(&alert, Qt::Key_Escape);
  EXPECT_EQ(calls.codes, std::vector<int>{0});
}

// The button Return answers is drawn as the default one, and the focused one shows its focus;
// with Return kept from confirming, no button is drawn as the default. Three buttons of one title
// and size, compared by their pixels.
TEST(XAlertTest, TheDefaultButtonAndTheFocusShow) {
  // Both settings run through the same steps, so only the default button's look may change between
  // them.
  for (bool returnConfirms : {true, false}) {
    SCOPED_TRACE(returnConfirms);
    XAlert alert("Message", "Same", "Same", "Same", "");
    alert.setReturnKeyConfirms(returnConfirms);
    alert.show();
    alert.activateWindow();
    // Keyboard focus exists only in the active window; without this wait,
    // QApplication::focusWidget() could be null when Tab is sent.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&alert));
    // By the keyboard (the style shows a focus that the keyboard moved).
    for (int i = 0; i < 3 && !alert.otherButton()->hasFocus(); ++i)
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Parking the focus on the third button leaves the first with at most the default look and the
    // second with neither, so each difference has one cause.
    ASSERT_TRUE(alert.otherButton()->hasFocus());
    auto look = [](QPushButton* button) { return button->grab().toImage(); };
    // Images of different sizes compare unequal, so equal sizes are needed before a difference can
    // be put down to drawing.
    ASSERT_EQ(alert.defaultButton()->size(), alert.alternateButton()->size());
    ASSERT_EQ(alert.defaultButton()->size(), alert.otherButton()->size());
    // Neither default nor focused: the plain look.
    const QImage plain = look(alert.alternateButton());
    // Works both ways: the default button must differ from the plain one when Return confirms, and
    // match it pixel for pixel when it does not.
    EXPECT_EQ(look(alert.defaultButton()) != plain, returnConfirms);
    EXPECT_NE(look(alert.otherButton()), plain);
  }
}

TEST(XAlertTest, WithoutCompletionItEndsQuietly) {
  XWindow window;
  window.show();
  XAlert alert("No updates found", "Ok", "", "", "The current Tarnwell is the latest version");
  // A null completion is allowed; the answer can then be read from the alert itself.
  alert.compatibleBeginSheetModalForWindow(&window, nullptr);
  QTest::mouseClick(alert.defaultButton(), Qt::LeftButton);
  EXPECT_TRUE(alert.isAnswered());
  EXPECT_EQ(alert.returnCode(), 1);
}

// The second alert opens from inside the first one's completion, while the first is still handling
// its click. The answered alert must no longer hold the window, or the second could not be shown
// and answered.
TEST(XAlertTest, CompletionMayOpenTheNextAlertOnTheSameWindow) {
  XWindow window;
  window.show();
  QPointer<XAlert> second;
  Calls calls;
  auto* first = XAlert::alertWithMessageText("Failed to open 'x' in read-write mode", "Go to Disk Management",
                                             "Not Now", "", "Problems were detected.");
  // The lambda captures locals by reference, so they must live until the first alert is answered.
  first->compatibleBeginSheetModalForWindow(&window, [&](int code) {
    calls.codes.push_back(code);
    second = XAlert::alertWithMessageText("Failed to open the disk", "Ok", "", "", "");
    second->compatibleBeginSheetModalForWindow(&window, calls.handler());
  });
  QTest::mouseClick(first->defaultButton(), Qt::LeftButton);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->isVisible());
  QTest::mouseClick(second->defaultButton(), Qt::LeftButton);
  // The first 1 comes from the lambda, the second from the handler given to the second alert.
  EXPECT_EQ(calls.codes, (std::vector<int>{1, 1}));
  // Both alerts are deleted here, while the window they were opened on still exists.
  flushDeletes();
}

TEST(XAlertTest, WithoutAWindowItIsModalToTheApplication) {
  Calls calls;
  QPointer<XAlert> alert = XAlert::alertWithMessageText("Failed to open the disk", "", "", "", "");
  // With no window to attach to, the alert blocks the whole application instead of one window.
  alert->compatibleBeginSheetModalForWindow(nullptr, calls.handler());
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(alert->defaultButton()->text(), "OK");  // an empty default title reads OK
  // Answering from code ends the alert just as a click does: the completion runs once and the
  // deletion is queued.
  alert->answer(XAlert::DefaultReturn);
  EXPECT_EQ(calls.codes, std::vector<int>{1});
  flushDeletes();
  EXPECT_FALSE(alert);
}

TEST(XAlertTest, TextsAreShownAsWritten) {
  const QString message = "Do you want to check and repair the disk \"<b>A&B</b>\"?";
  XAlert alert(message, "Check", "Cancel & Close", "", "<i>plain</i>");
  // The labels are found by object name, so renaming them in the alert breaks this test.
  const auto* messageLabel = alert.findChild<XLabel*>("messageText");
  const auto* informativeLabel = alert.findChild<XLabel*>("informativeText");
  ASSERT_TRUE(messageLabel && informativeLabel);
  EXPECT_EQ(messageLabel->text(), message);
  EXPECT_EQ(informativeLabel->text(), "<i>plain</i>");
  // The "&" of a title is shown, not turned into a shortcut.
  EXPECT_EQ(alert.alternateButton()->text(), "Cancel && Close");
  // Qt derives a button's shortcut from a single "&" in its text; a doubled one is a literal
  // character and leaves the shortcut empty.
  EXPECT_TRUE(alert.alternateButton()->shortcut().isEmpty());
}

}  // namespace
