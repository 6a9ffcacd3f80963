/*
 * Tests the update window from its input to its effects: a record and optional texts go into a
 * PellorWindowController, and labels, frames, painted pixels and clicks are read back from its
 * widgets. A click runs from the button to the delegate and closes the window. The last test goes
 * through PellorManager instead, which owns the controller and turns the click into a code for the
 * caller's block. As with any Qt widget, a QApplication has to exist before a window is built.
 */
#include <QFontMetricsF>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTest>

#include <gtest/gtest.h>

#include "PellorKit.h"
#include "UI/PLKButton.h"
#include "UI/PellorWindowController.h"

using Record = std::shared_ptr<PellorAppInfoObject>;

namespace {

// One solid colour at 96 by 96, the size of the icon's frame, so a pixel read from its middle has
// a single known value.
QImage Icon()
{
    QImage icon(96, 96, QImage::Format_ARGB32);
    icon.fill(QColor(0x2E, 0x7D, 0x32));
    return icon;
}

// The default notes have two lines, which the list and layout tests rely on, and latestVersion
// supplies the number in the version label.
Record MakeRecord(const QString& notes = QStringLiteral("Faster mounts\nFixes a crash"))
{
    auto record = std::make_shared<PellorAppInfoObject>("Tarnwell", Icon(), "1.2.9", "100");
    record->latestVersion = "1.2.10";
    record->releaseNotes = notes;
    return record;
}

// Writes the calls down in order, so a click that is reported twice shows up as two entries
// instead of passing unnoticed.
struct Clicks : PellorWindowControllerDelegate {
    std::vector<std::string> calls;
    void updateButtonClick(PellorWindowController*) override { calls.push_back("update"); }
    void skipButtonClick(PellorWindowController*) override { calls.push_back("skip"); }
    void laterButtonClick(PellorWindowController*) override { calls.push_back("later"); }
};

// Colours close enough to count as the same after antialiasing at an edge we stay away from.
bool Near(QColor a, QColor b, int tolerance = 6)
{
    // Each channel is compared on its own and alpha is ignored. With a tolerance of 6, a red of 23
    // matches values from 17 to 29.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace

TEST(PellorWindow, TextsComeFromTheRecordAndTheConfigurationWhereItGivesThem)
{
    // The braces fill the configuration in the order skip, later, update, notes label, version
    // format. An empty field falls back to the default text. The place %@ takes the latest
    // version, so "Version %@ disponible" becomes "Version 1.2.10 disponible", and a format
    // without it is shown unchanged.
    struct Row {
        const char* what;
        PellorUIConfiguration configure;
        bool useConfigure;
        QString version, notesLabel, update, skip, later;
    } rows[] = {
        {"none", {}, false, "Version 1.2.10", "Release Notes:", "Update", "Skip this version", "Later"},
        {"empty", {}, true, "Version 1.2.10", "Release Notes:", "Update", "Skip this version", "Later"},
        {"update only", {{}, {}, QStringLiteral("Update Now"), {}, {}}, true, "Version 1.2.10", "Release Notes:",
         "Update Now", "Skip this version", "Later"},
        {"the application's", {"Skip", "Later", "Update Now", "Release Notes:", "Version %@"}, true, "Version 1.2.10",
         "Release Notes:", "Update Now", "Skip", "Later"},
        {"translated", {"Passer", "Plus tard", "Mettre à jour", "Notes :", "Version %@ disponible"}, true,
         "Version 1.2.10 disponible", "Notes :", "Mettre à jour", "Passer", "Plus tard"},
        {"format without a place", {{}, {}, {}, {}, QStringLiteral("New!")}, true, "New!", "Release Notes:", "Update",
         "Skip this version", "Later"},
    };
    for (const Row& row : rows) {
        // A null pointer and a configuration with nothing but empty texts are different inputs
        // that must give the same defaults.
        PellorWindowController controller(MakeRecord(), row.useConfigure ? &row.configure : nullptr);
        EXPECT_EQ(controller.lbName()->text(), "Tarnwell") << row.what;
        EXPECT_EQ(controller.lbVersion()->text(), row.version) << row.what;
        EXPECT_EQ(controller.lbReleaseNotes()->text(), row.notesLabel) << row.what;
        EXPECT_EQ(controller.btnUpdate()->text(), row.update) << row.what;
        EXPECT_EQ(controller.btnSkip()->text(), row.skip) << row.what;
        EXPECT_EQ(controller.btnLater()->text(), row.later) << row.what;
    }
}

TEST(PellorWindow, NotesAreDashItemsOfPlainTextAndHiddenWhenEmpty)
{
    // Every line feed starts another item, even when nothing follows it: "One\n" gives two items,
    // the second an empty dash. Only an entirely empty text hides the label and the list.
    struct Row {
        QString notes;
        QString shown;  // empty: label and notes hidden
    } rows[] = {
        {"Faster mounts\nFixes a crash", " - Faster mounts\n - Fixes a crash"},
        {"One\n", " - One\n - "},
        {"\n", " - \n - "},
        {"<b>bold</b> <a href=\"https://evil.invalid\">link</a> <img src=\"x.png\">",
         " - <b>bold</b> <a href=\"https://evil.invalid\">link</a> <img src=\"x.png\">"},
        {"", ""},
    };
    for (const Row& row : rows) {
        PellorWindowController controller(MakeRecord(row.notes), nullptr);
        // isVisible is false for a child of a window that is not shown, so the window has to be up
        // before the checks.
        controller.showWindow();
        bool hidden = row.shown.isEmpty();
        EXPECT_EQ(controller.lbReleaseNotes()->isVisible(), !hidden) << row.notes.toStdString();
        EXPECT_EQ(controller.tvReleaseNotes()->isVisible(), !hidden) << row.notes.toStdString();
        if (!hidden) {
            // Each line a dash item on a line of its own (the last one's line feed is not shown).
            EXPECT_EQ(controller.tvReleaseNotes()->toPlainText(), row.shown) << row.notes.toStdString();
            // Items have to be separate paragraphs: two items have one line feed between them and
            // so make two blocks.
            EXPECT_EQ(controller.tvReleaseNotes()->document()->blockCount(), row.shown.count('\n') + 1);
        }
    }
    // The server's name or notes never become markup.
    auto record = MakeRecord("<b>x</b>");
    record->appName = "<i>Tarnwell</i>";
    PellorWindowController controller(record, nullptr);
    // A QLabel left at its default format guesses whether its text is markup and would show this
    // name in italics.
    EXPECT_EQ(controller.lbName()->textFormat(), Qt::PlainText);
    EXPECT_EQ(controller.lbVersion()->textFormat(), Qt::PlainText);
    EXPECT_EQ(controller.lbName()->text(), "<i>Tarnwell</i>");
    // With this flag off, an address inside the notes can't be opened by a click.
    EXPECT_FALSE(controller.tvReleaseNotes()->textInteractionFlags() & Qt::LinksAccessibleByMouse);
}

// Compares exact frames first, then title positions inside the buttons, and last the painted
// result.
TEST(PellorWindow, FramesTitlesAndPixelsFollowTheLayout)
{
    PellorUIConfiguration configure{"Skip", "Later", "Update Now", "Release Notes:", "Version %@"};
    PellorWindowController controller(MakeRecord(), &configure);
    controller.showWindow();
    QWidget* window = controller.window();
    EXPECT_EQ(window->size(), QSize(320, 485));
    // Frames from the bottom-left corner of a 485-point window.
    struct Row {
        QWidget* widget;
        QRect frame;
    } rows[] = {
        {controller.ivIcon(), QRect(112, 44, 96, 96)},          {controller.lbName(), QRect(0, 144, 320, 36)},
        {controller.lbVersion(), QRect(105, 191, 110, 19)},     {controller.lbReleaseNotes(), QRect(35, 287, 250, 18)},
        {controller.tvReleaseNotes(), QRect(35, 310, 250, 40)}, {controller.btnUpdate(), QRect(35, 360, 250, 45)},
        {controller.btnSkip(), QRect(35, 415, 120, 20)},        {controller.btnLater(), QRect(205, 415, 80, 20)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.widget->geometry(), row.frame) << row.widget->metaObject()->className();

    // Titles: skip 5 points from the left, later ending 5 points before the right, update centred.
    auto check = [](PLKButton* button, qreal expectedX) {
        QFontMetricsF metrics(button->font());
        QRectF title = button->titleRect();
        EXPECT_EQ(title.x(), std::round(expectedX)) << button->text().toStdString();
        EXPECT_EQ(title.width(), std::ceil(metrics.horizontalAdvance(button->text())));
        EXPECT_EQ(title.y(), std::round((button->height() - metrics.height()) / 2));
    };
    // Text widths depend on the fonts installed, so the expected positions are worked out from
    // each button's own font instead of being written as numbers.
    QFontMetricsF skip(controller.btnSkip()->font()), later(controller.btnLater()->font()),
        update(controller.btnUpdate()->font());
    check(controller.btnSkip(), 5);
    check(controller.btnLater(), 80 - later.horizontalAdvance("Later") - 5);
    check(controller.btnUpdate(), (250 - update.horizontalAdvance("Update Now")) / 2);
    for (PLKButton* button : {controller.btnSkip(), controller.btnLater(), controller.btnUpdate()})
        EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);

    QImage image = window->grab().toImage();
    ASSERT_FALSE(image.isNull());
    qreal scale = image.devicePixelRatio();
    // Coordinates are layout points, while the image has device pixels. At a scale of 2, point
    // (40, 370) is read at pixel (80, 740).
    auto pixel = [&](int x, int y) { return image.pixelColor(int(x * scale), int(y * scale)); };
    // The update button's colour around its title, the title white within it.
    EXPECT_TRUE(Near(pixel(40, 370), QColor(0x17, 0x9B, 0xF7))) << pixel(40, 370).name().toStdString();
    EXPECT_TRUE(Near(pixel(280, 395), QColor(0x17, 0x9B, 0xF7)));
    bool white = false;
    // Moves the title from button to window coordinates by adding the button's corner; the loops
    // then stop at the first white pixel.
    QRectF title = controller.btnUpdate()->titleRect().translated(35, 360);
    for (int x = int(title.left()); x < int(title.right()) && !white; ++x)
        for (int y = int(title.top()); y < int(title.bottom()) && !white; ++y)
            white = Near(pixel(x, y), Qt::white, 20);
    EXPECT_TRUE(white) << "no white title on the update button";
    // The version's grey pill, the icon, the red ribbon in the corner, and white beside it.
    EXPECT_TRUE(Near(pixel(112, 200), QColor(0xEE, 0xEE, 0xEE))) << pixel(112, 200).name().toStdString();
    // The middle of the icon: 112 + 48 and 44 + 48.
    EXPECT_TRUE(Near(pixel(160, 92), QColor(0x2E, 0x7D, 0x32)));
    // This point and the next lie on almost the same diagonal (316 - 29 = 287, 290 - 4 = 286), so
    // together they show a ribbon running down to the right across the corner.
    EXPECT_TRUE(Near(pixel(316, 29), QColor(255, 91, 91), 12)) << pixel(316, 29).name().toStdString();
    EXPECT_TRUE(Near(pixel(290, 4), QColor(255, 91, 91), 12)) << pixel(290, 4).name().toStdString();
    EXPECT_TRUE(Near(pixel(250, 60), Qt::white, 12)) << pixel(250, 60).name().toStdString();
    // "New" in white on the ribbon.
    int whiteOnRibbon = 0;
    for (int x = 290; x < 320; ++x)
        for (int y = 5; y < 35; ++y)
            whiteOnRibbon += Near(pixel(x, y), Qt::white, 30) && x + y > 318 && x + y < 345;
    EXPECT_GT(whiteOnRibbon, 5);
    // Label text is the dark grey, nothing darker.
    int darkest = 255;
    for (int x = 0; x < 320; ++x)
        for (int y = 144; y < 180; ++y)
            darkest = std::min(darkest, pixel(x, y).red());
    EXPECT_NEAR(darkest, 0x50, 8);
}

TEST(PellorWindow, AClickTellsTheDelegateOnceAndClosesTheWindow)
{
    // The close button shuts the window without telling the delegate anything, so its list stays
    // empty.
    struct Row {
        const char* button;
        std::vector<std::string> calls;
    } rows[] = {{"btnUpdate", {"update"}}, {"btnSkip", {"skip"}}, {"btnLater", {"later"}}, {"btnClose", {}}};
    for (const Row& row : rows) {
        PellorWindowController controller(MakeRecord(), nullptr);
        Clicks clicks;
        controller.setDelegate(&clicks);
        controller.showWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
        // Buttons are found by object name, which makes these names something the window has to
        // keep.
        auto* button = controller.window()->findChild<PLKButton*>(row.button);
        ASSERT_NE(button, nullptr) << row.button;
        // mouseClick delivers its events before it returns, so the result can be checked without
        // waiting.
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        EXPECT_EQ(clicks.calls, row.calls) << row.button;
        EXPECT_FALSE(controller.window()->isVisible()) << row.button;
    }
    // Without a delegate the window still closes.
    PellorWindowController orphan(MakeRecord(), nullptr);
    orphan.showWindow();
    QTest::mouseClick(orphan.btnLater(), Qt::LeftButton);
    EXPECT_FALSE(orphan.window()->isVisible());
}

// Replacing a window is not an answer from the user, so the first block must not be called,
// neither at once nor when the second window is clicked.
TEST(PellorWindow, ANewRequestClosesTheOldWindowSilently)
{
    PellorManager manager;
    std::vector<std::string> calls;
    Record first = MakeRecord(), second = MakeRecord();
    manager.requestAppUpdateWindow(first, [&](long code, const Record& r) {
        // The text also notes whether the block got the same record object it was registered with,
        // so a mix-up would show in the comparison.
        calls.push_back("first " + std::to_string(code) + (r == first ? "" : " wrong record"));
    });
    PellorWindowController* old = manager.currentWindowController();
    ASSERT_NE(old, nullptr);
    QWidget* oldWindow = old->window();
    EXPECT_TRUE(oldWindow->isVisible());
    manager.requestAppUpdateWindow(second, [&](long code, const Record& r) {
        calls.push_back("second " + std::to_string(code) + (r == second ? "" : " wrong record"));
    });
    // Reading oldWindow here depends on the manager hiding the old window without deleting it
    // inside the request.
    EXPECT_FALSE(oldWindow->isVisible());
    EXPECT_TRUE(calls.empty());
    PellorWindowController* current = manager.currentWindowController();
    ASSERT_NE(current, old);
    QTest::mouseClick(current->btnSkip(), Qt::LeftButton);
    // 2 is the code that a click on skip hands to the block.
    EXPECT_EQ(calls, std::vector<std::string>{"second 2"});
    EXPECT_FALSE(current->window()->isVisible());
}
