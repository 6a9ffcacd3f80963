// Composition and decomposition checked against the Unicode Character Database and
// Unicode's own normalization test cases.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "UnicodeCompose.h"
#include "UnicodeTestSupport.h"

namespace {

// The composing form of the converter (the wrappers keep names as given).
constexpr int kComposing = kUtfPrecompose | kUtfPrivateUse;

// Reads whitespace-separated hex numbers into 16-bit units; blank text gives an empty vector. The
// cast keeps only the low 16 bits, so a caller that may meet larger values has to check the range
// itself.
Units ParseUnits(const std::string& text)
{
    Units out;
    std::istringstream in(text);
    std::string hex;
    while (in >> hex)
        out.push_back(static_cast<unsigned short>(std::stoul(hex, nullptr, 16)));
    return out;
}

TEST(UnicodeTables, AgreeWithUnicodeData)
{
    std::ifstream in(TW_UNICODE_DATA);
    if (!in)
        GTEST_SKIP() << TW_UNICODE_DATA << " not installed";
    // A code with no line of its own is expected to have class 0 and no mapping. That matters for
    // the large blocks for which the file lists just the first and last character.
    std::map<unsigned, int> klass;
    std::map<unsigned, Units> mapping;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, ';'))
            f.push_back(field);
        ASSERT_GE(f.size(), 6u) << line;
        unsigned code = std::stoul(f[0], nullptr, 16);
        if (code > 0xFFFF)
            continue;
        klass[code] = std::stoi(f[3]);
        // A mapping that starts with '<' carries a compatibility tag. It is left out, so
        // unicode_decompose must report 0 for such a character.
        if (!f[5].empty() && f[5][0] != '<') {
            Units parts = ParseUnits(f[5]);
            // The mapping is read a second time at full width because ParseUnits would cut 242EE
            // down to 42EE. A mapping that leaves the 16-bit range is not recorded, and the tables
            // must then have none for that character either.
            std::istringstream raw(f[5]);
            std::string hex;
            bool bmp = true;
            while (raw >> hex)
                bmp = bmp && std::stoul(hex, nullptr, 16) <= 0xFFFF;
            if (bmp)
                mapping[code] = parts;
        }
    }
    // Guards against a file that opens but yields next to nothing; the loop below would otherwise
    // compare the tables with an almost empty map.
    ASSERT_GT(mapping.size(), 1000u);

    int checked = 0;
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        auto ch = static_cast<std::uint16_t>(code);
        int expected = klass.count(code) ? klass[code] : 0;
        ASSERT_EQ(unicode_combining_class(ch), expected) << std::hex << code;
        // The file gives no mappings for Hangul syllables, so the lookup below would wrongly
        // expect 0 here. The combining class has already been compared at this point.
        if (code >= 0xAC00 && code <= 0xD7A3)
            continue;  // the syllable algorithm, tested on its own
        std::uint16_t out[3] = {};
        int n = unicode_decompose(ch, out);
        auto it = mapping.find(code);
        if (it == mapping.end()) {
            ASSERT_EQ(n, 0) << std::hex << code;
            ASSERT_FALSE(unicode_decomposeable(ch)) << std::hex << code;
            continue;
        }
        ASSERT_TRUE(unicode_decomposeable(ch)) << std::hex << code;
        ASSERT_EQ(Units(out, out + n), it->second) << std::hex << code;
        ++checked;
    }
    // Counts only characters whose mapping was really compared, so a run that took the no-mapping
    // branch throughout cannot pass.
    EXPECT_GT(checked, 1000);
}

// Walks all 65,536 unit values, surrogates included. The result must be above 0 even for a
// character without a mapping, so a caller gets at least one unit back and kMaxDecomposition is
// enough for the longest expansion.
TEST(UnicodeTables, FullDecompositionsFitTheirBuffer)
{
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        std::uint16_t out[kMaxDecomposition];
        ASSERT_GT(unicode_recursive_decompose(static_cast<std::uint16_t>(code), out, kMaxDecomposition), 0)
            << std::hex << code;
    }
}

// Tells whether the private-use mapping would change the text: control characters, the listed
// punctuation, or a space or dot at the very end. Zero is caught by the first comparison, which
// matters because strchr would also match it against the string's terminator.
bool HasMappedAscii(const Units& units)
{
    for (std::size_t i = 0; i < units.size(); ++i) {
        unsigned short u = units[i];
        if (u < 0x20 || (u < 0x80 && std::strchr("\"*/:<>?\\|", u) != nullptr))
            return true;
    }
    return !units.empty() && (units.back() == ' ' || units.back() == '.');
}

// Unicode's own cases, BMP only. In the composing form, any NFD text reaches the engine as
// its NFC, NFC text stays as it is; for single characters the decomposing UTF-8 form is the NFD,
// and by default a name is listed exactly as stored.
TEST(UnicodeNormalization, UnicodeCasesRoundTrip)
{
    // A missing file is not checked here: the loop then never runs, cases stays 0 and the test
    // skips itself at the end.
    std::ifstream in(TW_NORMALIZATION_CASES);
    std::string line;
    int cases = 0;
    int characters = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, ';'))
            cols.push_back(col);
        ASSERT_EQ(cols.size(), 4u) << line;
        const Units source = ParseUnits(cols[1]);
        const Units nfc = ParseUnits(cols[2]);
        const Units nfd = ParseUnits(cols[3]);
        if (HasMappedAscii(nfd) || HasMappedAscii(nfc))
            continue;  // the private-use mapping has its own tests

        // The converter returns bytes, not units, hence the factor of two. An NFC form of three
        // units must give 6.
        ToUnits composed = ToEngine(Utf8(nfd), 1023, kComposing);
        ASSERT_EQ(composed.result, static_cast<int>(nfc.size() * 2)) << line;
        EXPECT_EQ(composed.units, nfc) << "NFC of NFD: " << line;
        ToUnits kept = ToEngine(Utf8(nfc), 1023, kComposing);
        EXPECT_EQ(kept.units, nfc) << "NFC stays: " << line;
        ++cases;

        // Only lines marked "1" hold single characters. The others stop here, having been checked
        // in the composing direction only.
        if (cols[0] != "1")
            continue;
        ToText decomposed = ToUtf8(source, 1024, kUtfDecompose | kUtfPrivateUse);
        ASSERT_GE(decomposed.result, 0) << line;
        EXPECT_EQ(decomposed.text, Utf8(nfd)) << "NFD of " << line;
        // With the default flags nothing is decomposed, so the expected text is the source column,
        // not the NFC or NFD one.
        ToText stored = ToUtf8(source);
        ASSERT_GE(stored.result, 0) << line;
        EXPECT_EQ(stored.text, Utf8(source)) << line;
        ++characters;
    }
    if (cases == 0)
        GTEST_SKIP() << "Unicode normalization test data not installed";
    EXPECT_GT(characters, 15000);  // Hangul syllables alone are 11,172
    EXPECT_GT(cases, characters + 1000);
}

// One composing case: input is written as UTF-16 units, with surrogate pairs where needed, and
// engine is the exact unit sequence expected back.
struct ComposeCase {
    const char* what;
    Units input;
    Units engine;
};

TEST(UnicodeNormalization, PrecompositionAndCanonicalOrder)
{
    // Marks are ordered by combining class, and a mark can pass others of a lower class to reach
    // its base. In D, 31B, 307 the classes are 216 and 230, so 307 still joins D as 1E0A and 31B
    // is left behind. In a, 301, 301, 316 the first 301 gives E1, then the leftovers of class 230
    // and 220 swap to 316, 301. A '/' is expected as F022, yet '<' followed by 338 must compose to
    // 226E before any such mapping.
    const ComposeCase cases[] = {
        {"e + acute", {'e', 0x301}, {0xE9}},
        {"precomposed stays", {0xE9}, {0xE9}},
        {"two marks compose in turn", {'a', 0x323, 0x302}, {0x1EAD}},
        {"mark after a composed mark", {'o', 0x308, 0x304}, {0x22B}},
        {"singleton stays as written", {0x212B}, {0x212B}},
        {"excluded composition stays", {0x915, 0x93C}, {0x915, 0x93C}},
        {"class-0 second part", {0xB47, 0xB3E}, {0xB4B}},
        {"less-than with long solidus", {'<', 0x338}, {0x226E}},
        {"greater-than with long solidus", {'>', 0x338}, {0x226F}},
        {"mark past a lower-class mark", {'D', 0x31B, 0x307}, {0x1E0A, 0x31B}},
        {"acute past a mark below", {'a', 0x316, 0x301}, {0xE1, 0x316}},
        {"class-0 character blocks", {'a', 0xB3E, 0x301}, {'a', 0xB3E, 0x301}},
        {"lone mark at the start", {0x301, 'a'}, {0x301, 'a'}},
        {"run sorted by class", {'x', 0x301, 0x316}, {'x', 0x316, 0x301}},
        {"run sorted before a separator", {'x', 0x301, 0x316, '/', 'y'}, {'x', 0x316, 0x301, 0xF022, 'y'}},
        {"equal classes keep their order", {'x', 0x301, 0x300}, {'x', 0x301, 0x300}},
        {"iota subscript last", {'x', 0x345, 0x301, 0x323}, {'x', 0x323, 0x301, 0x345}},
        {"class-0 mark is a barrier", {'x', 0x301, 0x316, 0xB3E, 0x301, 0x316},
         {'x', 0x316, 0x301, 0xB3E, 0x316, 0x301}},
        {"composition then leftover run", {'a', 0x301, 0x301, 0x316}, {0xE1, 0x316, 0x301}},
        {"mark across a separator does not compose", {'e', '/', 0x301}, {'e', 0xF022, 0x301}},
        {"mark after supplementary character", {0xD83D, 0xDE00, 0x301}, {0xD83D, 0xDE00, 0x301}},
    };
    for (const auto& c : cases) {
        std::string text;
        for (std::size_t i = 0; i < c.input.size(); ++i) {
            unsigned cp = c.input[i];
            // Joins a surrogate pair into one code point so that it becomes a single four-byte
            // sequence. D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600. The extra ++i consumes
            // the low half, so a high surrogate in the table must be followed by its partner.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (c.input[++i] - 0xDC00);
            }
            AppendUtf8(text, cp);
        }
        ToUnits r = ToEngine(text, 1023, kComposing);
        EXPECT_EQ(r.result, static_cast<int>(c.engine.size() * 2)) << c.what;
        EXPECT_EQ(r.units, c.engine) << c.what;
    }
}

struct HangulCase {
    unsigned short syllable;
    Units jamo;
};

TEST(UnicodeNormalization, HangulBothWays)
{
    // A syllable is AC00 + (lead * 21 + vowel) * 28 + trail. For D55C the lead is 18, the vowel 0
    // and the trail 4, and AC00 + 2958 + 4 in hex gives D55C. The rows take both ends of the
    // range, with and without a trail.
    const HangulCase cases[] = {
        {0xAC00, {0x1100, 0x1161}},          // first LV
        {0xAC01, {0x1100, 0x1161, 0x11A8}},  // first LVT
        {0xD55C, {0x1112, 0x1161, 0x11AB}},
        {0xAE00, {0x1100, 0x1173, 0x11AF}},
        {0xD788, {0x1112, 0x1175}},          // last LV
        {0xD7A3, {0x1112, 0x1175, 0x11C2}},  // last LVT
    };
    for (const auto& c : cases) {
        ToUnits engine = ToEngine(Utf8(c.jamo), 1023, kComposing);
        EXPECT_EQ(engine.units, Units{c.syllable}) << std::hex << c.syllable;
        // The decomposing form must return the same jamo that were composed above, while the
        // default form on the next line leaves the syllable whole.
        EXPECT_EQ(ToUtf8({c.syllable}, 1024, kUtfDecompose | kUtfPrivateUse).text, Utf8(c.jamo));
        EXPECT_EQ(ToUtf8({c.syllable}).text, Utf8({c.syllable}));
    }
    // Sequences that compose partly or not at all. Trail numbers count from 11A7, so 11A7 itself
    // would be trail 0, meaning none, and has to stay a separate unit. AC01 already has its trail
    // and must leave the second 11A8 alone.
    const ComposeCase partial[] = {
        {"vowel without a leading consonant", {0x1161, 0x11A8}, {0x1161, 0x11A8}},
        {"LVT takes no second trail", {0x1100, 0x1161, 0x11A8, 0x11A8}, {0xAC01, 0x11A8}},
        {"U+11A7 is no trailing consonant", {0x1100, 0x1161, 0x11A7}, {0xAC00, 0x11A7}},
        {"precomposed LV takes a trail", {0xAC00, 0x11A8}, {0xAC01}},
        {"leading consonant alone", {0x1100, 'a'}, {0x1100, 'a'}},
    };
    for (const auto& c : partial) {
        ToUnits r = ToEngine(Utf8(c.input), 1023, kComposing);
        EXPECT_EQ(r.units, c.engine) << c.what;
    }
}

}  // namespace
