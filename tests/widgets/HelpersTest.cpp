// Colours, paths and the text lookup.
#include "XColor.h"
#include "XPath.h"
#include "XTexts.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Each pair of digits is one component: "4D" is 4 x 16 + 13 = 77. Alpha comes separately as a
// fraction and is rounded to 8 bits: 0.5 x 255 = 127.5 gives 128, and 0.9 x 255 = 229.5 gives 230.
TEST(XColorTest, HexStringsGiveTheirComponents) {
  struct Row {
    const char* hex;
    double alpha;
    int r, g, b, a;
  } rows[] = {
      {"#4D90E2", 1.0, 77, 144, 226, 255},
      {"#000000", 1.0, 0, 0, 0, 255},
      {"#FFFFFF", 0.5, 255, 255, 255, 128},
      {"#ff0080", 1.0, 255, 0, 128, 255},
      {"#F1F1F1", 0.9, 241, 241, 241, 230},
      {"#4DzzE2", 1.0, 77, 0, 226, 255},  // a pair that is not hexadecimal reads as 0
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    const QColor c = XColor::colorWithHex(row.hex, row.alpha);
    EXPECT_EQ(c.red(), row.r);
    EXPECT_EQ(c.green(), row.g);
    EXPECT_EQ(c.blue(), row.b);
    EXPECT_EQ(c.alpha(), row.a);
  }
  // Exactly 77/255, not a rounded neighbour.
  EXPECT_DOUBLE_EQ(XColor::colorWithHex("#4D90E2").redF(), float(77 / 255.0));
}

// The three components count equally and the limit itself is not light. "#4D90E2" has the mean (77
// + 144 + 226) / 765, about 0.58, and "#F1F1F1" about 0.95.
TEST(XColorTest, LightColoursAreThoseWhoseMeanIsAbove0_8) {
  struct Row {
    QColor color;
    bool light;
  } rows[] = {
      {Qt::white, true},
      {QColor::fromRgbF(0.8f, 0.8f, 0.8f), false},  // not above
      {QColor::fromRgbF(0.81f, 0.81f, 0.81f), true},
      {QColor::fromRgbF(1.0f, 1.0f, 0.3f), false},  // mean 0.77
      {QColor::fromRgbF(1.0f, 1.0f, 0.5f), true},   // mean 0.83
      {XColor::colorWithHex("#F1F1F1"), true},
      {XColor::colorWithHex("#4D90E2"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.color.name().toStdString());
    EXPECT_EQ(XColor::isLightColor(row.color), row.light);
  }
}

TEST(XColorTest, LightenAndDarkenAreUnclampedWithAlphaOne) {
  const QColor grey = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.4f);
  const QColor up = XColor::lightenColorByValue(grey, 0.7f);
  // 0.5 + 0.7 stays 1.2 instead of stopping at 1. QColor holds such values in its extended format
  // at reduced precision, hence the tolerance.
  EXPECT_NEAR(up.redF(), 1.2, 1e-3);
  EXPECT_NEAR(up.greenF(), 1.2, 1e-3);
  EXPECT_NEAR(up.blueF(), 1.2, 1e-3);
  // The input's alpha of 0.4 is dropped, not carried over.
  EXPECT_FLOAT_EQ(up.alphaF(), 1.0f);

  const QColor down = XColor::darkenColorByValue(XColor::colorWithHex("#4D90E2"), 0.5f);
  // About 0.30 - 0.5 gives -0.20: darkening may go below zero, just as lightening may pass one.
  EXPECT_NEAR(down.redF(), 77 / 255.0 - 0.5, 1e-3);
  EXPECT_NEAR(down.greenF(), 144 / 255.0 - 0.5, 1e-3);
  EXPECT_NEAR(down.blueF(), 226 / 255.0 - 0.5, 1e-3);
  EXPECT_FLOAT_EQ(down.alphaF(), 1.0f);

  // A value inside the range stays exact to the 8-bit component.
  const QColor small = XColor::lightenColorByValue(XColor::colorWithHex("#000000"), 0.2f);
  // 0.2 x 255 = 51 once converted back to ordinary RGB.
  EXPECT_EQ(small.toRgb().red(), 51);
  EXPECT_TRUE(XColor::isLightColor(XColor::lightenColorByValue(QColor(Qt::black), 0.9f)));
}

TEST(XPathTest, CheckboxOnPathLeavesTheMarkOutOfTheDisc) {
  const QPainterPath on = XPath::checkboxOnPath();
  // Under this rule, a mark traced in the same direction as the disc would be filled in, so the
  // points inside the mark also guard the direction of its outline.
  EXPECT_EQ(on.fillRule(), Qt::WindingFill);
  struct Row {
    QPointF point;
    bool filled;
  } rows[] = {
      {{12, 2}, true},       // disc, above the mark
      {{12, 21}, true},      // disc, below the mark
      {{13.5, 12.5}, false}, // long arm of the mark
      {{7.2, 13.8}, false},  // short arm of the mark
      {{1, 1}, false},       // outside the circle
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.point.x() << "," << row.point.y());
    EXPECT_EQ(on.contains(row.point), row.filled);
  }
}

TEST(XPathTest, RingRunsClockwiseFromTheTop) {
  const QRectF bounds(0, 0, 40, 30);
  const QRectF circle = XPath::ringRect(bounds);
  // The smaller side is 30, so the diameter is 30 - 3 = 27 and the radius 13.5, around the centre
  // (20, 15). The points below follow from these numbers.
  EXPECT_DOUBLE_EQ(circle.width(), 27);  // the smaller side less 2 x 1.5
  EXPECT_EQ(circle.center(), bounds.center());

  // The last two arguments are fractions of a full turn, measured from the top.
  const QPainterPath quarter = XPath::ringArc(bounds, 0, 0.25);
  const QPointF first = quarter.pointAtPercent(0), last = quarter.pointAtPercent(1);
  EXPECT_NEAR(first.x(), 20, 1e-6);
  EXPECT_NEAR(first.y(), 15 - 13.5, 1e-6);  // top
  EXPECT_NEAR(last.x(), 20 + 13.5, 1e-6);   // then right: clockwise on screen
  EXPECT_NEAR(last.y(), 15, 1e-6);

  const QPainterPath half = XPath::ringArc(bounds, 0.25, 0.75);
  // Halfway between 0.25 and 0.75 is half a turn, which puts the point at (20, 28.5).
  EXPECT_NEAR(half.pointAtPercent(0.5).x(), 20, 1e-6);
  EXPECT_NEAR(half.pointAtPercent(0.5).y(), 15 + 13.5, 1e-6);  // through the bottom

  // An arc of no length, or one whose end lies before its start, is empty; it does not wrap round
  // through the top.
  EXPECT_TRUE(XPath::ringArc(bounds, 0.5, 0.5).isEmpty());
  EXPECT_TRUE(XPath::ringArc(bounds, 0.7, 0.2).isEmpty());
}

// The tables and the language list are shared by the whole process, so they are cleared before
// each test and again after it, lest entries leak into other tests.
class XTextsTest : public testing::Test {
 protected:
  void SetUp() override {
    XTexts::reset();
    // "Choose a drive" is left out of the English table on purpose, so that a lookup can fall all
    // the way through to the key.
    XTexts::install("en", {{"disk manager window title", "Disk Management"},
                           {"erase 2 ntfs disk", "Erase to NTFS"}});
    XTexts::install("zh", {{"Choose a drive", "选择一个磁盘"}});
    XTexts::install("zh_TW", {{"Choose a drive", "選擇一個磁碟"}});
  }
  void TearDown() override { XTexts::reset(); }
};

TEST_F(XTextsTest, LooksUpByKeyThroughTheLanguagesThenEnglishThenTheKey) {
  struct Row {
    QStringList languages;
    const char* key;
    const char* text;
  } rows[] = {
      {{"de_DE"}, "disk manager window title", "Disk Management"},  // English stands in
      {{"de_DE"}, "Choose a drive", "Choose a drive"},              // nowhere: the key
      {{"zh-Hans-CN"}, "Choose a drive", "选择一个磁盘"},            // via the first part
      {{"zh_TW"}, "Choose a drive", "選擇一個磁碟"},                  // exact before first part
      {{"fr", "zh"}, "Choose a drive", "选择一个磁盘"},               // second preference
      {{"zh"}, "erase 2 ntfs disk", "Erase to NTFS"},
      {{"en"}, "Not in any table", "Not in any table"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // Only the preferred languages change from row to row; the tables from SetUp stay. "fr" has no
    // table, so the search moves on to "zh".
    XTexts::setLanguages(row.languages);
    EXPECT_EQ(XTexts::localized(row.key), QString::fromUtf8(row.text));
  }
}

TEST_F(XTextsTest, JsonTablesAddToAndReplaceEntries) {
  XTexts::setLanguages({"en"});
  // One unusable value does not fail the call: the string entries are taken and the result is
  // still true.
  EXPECT_TRUE(XTexts::installJson("en", R"({"erase 2 ntfs disk": "Erase as NTFS", "n": 5, "x": "y"})"));
  EXPECT_EQ(XTexts::localized("erase 2 ntfs disk"), "Erase as NTFS");
  EXPECT_EQ(XTexts::localized("x"), "y");
  EXPECT_EQ(XTexts::localized("n"), "n");  // not a string: skipped
  // Entries the JSON does not mention keep their earlier text.
  EXPECT_EQ(XTexts::localized("disk manager window title"), "Disk Management");
  // The top level must be an object, so a valid array is refused just like broken JSON, and a
  // refused call leaves the table as it was.
  EXPECT_FALSE(XTexts::installJson("en", "[\"a\"]"));
  EXPECT_FALSE(XTexts::installJson("en", "{broken"));
  EXPECT_EQ(XTexts::localized("x"), "y");
}

}  // namespace
