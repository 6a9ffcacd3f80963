// The two wrappers and the inner routines: private-use mapping, malformed input,
// bounds, surrogates, flags and null arguments.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "UnicodeTestSupport.h"
#include "UtfConv.h"

namespace {

// One row of the mapping towards the engine. The engine field holds the expected units without the
// terminator, so the byte count a conversion returns must be twice its size.
struct MapCase {
    const char* text;
    Units engine;
};

TEST(PrivateUseMapping, TowardsTheEngine)
{
    // A dot or space is mapped at the end of a name and nowhere else. In "/a. " the dot stays
    // because a space follows it, and the space becomes U+F028. In "/a./" the slash ends the name,
    // so the dot becomes U+F029. In "/ a" the leading space is kept.
    const MapCase cases[] = {
        {"/", {0xF022}},
        {"", {}},
        {"/a/b", {0xF022, 'a', 0xF022, 'b'}},
        {"/a\"*<>?\\|b", {0xF022, 'a', 0xF020, 0xF021, 0xF023, 0xF024, 0xF025, 0xF026, 0xF027, 'b'}},
        {"/\x01x\x1f", {0xF022, 0xF001, 'x', 0xF01F}},
        {"/name.", {0xF022, 'n', 'a', 'm', 'e', 0xF029}},
        {"/dir /file", {0xF022, 'd', 'i', 'r', 0xF028, 0xF022, 'f', 'i', 'l', 'e'}},
        {"/a. ", {0xF022, 'a', '.', 0xF028}},
        {"/a.b c", {0xF022, 'a', '.', 'b', ' ', 'c'}},
        {"/ a", {0xF022, ' ', 'a'}},
        {"/a./", {0xF022, 'a', 0xF029, 0xF022}},
        {"/~#%\x7f", {0xF022, '~', '#', '%', 0x7F}},
    };
    for (const auto& c : cases) {
        ToUnits r = ToEngine(c.text);
        // The result counts bytes and leaves out the terminator: "/a/b" gives four units, so 8.
        EXPECT_EQ(r.result, static_cast<int>(c.engine.size() * 2)) << c.text;
        EXPECT_EQ(r.units, c.engine) << c.text;
    }
}

TEST(PrivateUseMapping, ColonStaysItself)
{
    // ":" has no private-use unit of its own (U+F022 is the separator): it reaches the engine as
    // itself, and a volume that holds it in a name gives it back as itself.
    ToUnits r = ToEngine("/a:b");
    EXPECT_EQ(r.units, (Units{0xF022, 'a', ':', 'b'}));
    EXPECT_EQ(ToUtf8(r.units).text, "/a:b");
    // The one-way mapping would turn it into a separator, and refuses it.
    ToUnits oneWay = ToEngine("/a:b", 1023, kUtfPrivateUse);
    EXPECT_EQ(oneWay.result, -EINVAL);
    EXPECT_TRUE(oneWay.units.empty());
    // The inner routine carries out the substitution that the wrapper refuses: "a:b" succeeds here
    // with U+F022 in the middle. It returns 0 and reports bytes through len, 6 for these three
    // units, hence the halving before the comparison.
    std::uint16_t out[8];
    std::size_t len = 0;
    ASSERT_EQ(utf8_decodestr(reinterpret_cast<const std::uint8_t*>("a:b"), 3, out, &len, 16, 0, 0x28), 0);
    EXPECT_EQ(Units(out, out + len / 2), (Units{'a', 0xF022, 'b'}));
}

// The mapping trades places: a character Windows forbids that a volume holds as itself (another
// system's name, or damage) comes back as its private-use unit, and that unit written in UTF-8
// reaches the engine as the character. So names stored either way have one UTF-8 form each.
TEST(PrivateUseMapping, TradesPlacesBothWays)
{
    // A pair that must hold in both directions: the stored units list as the text, and the text
    // gives exactly those units back. A form that converts in one direction only belongs in
    // another table.
    struct Row {
        Units stored;
        std::string text;
    };
    // Some literals are split in two because a hex escape takes in every hex digit after it.
    // Written in one piece, "\xA5b" would be read as a single escape that also swallows the letter
    // b.
    const Row rows[] = {
        {{'a', '?', 'b'}, "a\xEF\x80\xA5" "b"},
        {{'a', 0xF025, 'b'}, "a?b"},
        {{'*', '"', '<', '>', '\\', '|'}, "\xEF\x80\xA1\xEF\x80\xA0\xEF\x80\xA3\xEF\x80\xA4\xEF\x80\xA6\xEF\x80\xA7"},
        {{'x', 0x01, 0x1F}, "x\xEF\x80\x81\xEF\x80\x9F"},
        {{'x', 0xF001}, "x\x01"},
        {{'e', 'n', 'd', '.'}, "end\xEF\x80\xA9"},
        {{'e', 'n', 'd', 0xF029}, "end."},
        {{'e', 'n', 'd', ' '}, "end\xEF\x80\xA8"},
        {{'a', 0xF028, 'b'}, "a\xEF\x80\xA8" "b"},   // only at the end of a name
        {{'a', ' ', 'b', '.', 'c'}, "a b.c"},
        {{'a', ':', 'b'}, "a:b"},
        {{0xF000, 'a'}, "\xEF\x80\x80" "a"},
        {{'e', 0x301}, "e\xCC\x81"},                   // as stored: nothing composed
        {{0xE9}, "\xC3\xA9"},
        {{0x1112, 0x1161, 0x11AB}, "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
    };
    for (const Row& r : rows) {
        // Both directions are checked against the table rather than against each other. If the
        // second call took the first one's output, two errors that cancel out would pass.
        ToText listed = ToUtf8(r.stored);
        EXPECT_EQ(listed.text, r.text);
        ToUnits back = ToEngine(r.text);
        EXPECT_EQ(back.units, r.stored) << r.text;
    }
    // Within a path, a name ends at the separator too.
    EXPECT_EQ(ToEngine("/d\xEF\x80\xA9/x").units, (Units{0xF022, 'd', '.', 0xF022, 'x'}));
    // The dot is mapped because U+F022 follows it, the space because the text ends there. Both
    // count as the end of a name.
    EXPECT_EQ(ToUtf8({0xF022, 'd', '.', 0xF022, 'x', ' '}).text, "/d\xEF\x80\xA9/x\xEF\x80\xA8");
}

// The reverse of MapCase, with engine units as the input. The text is a std::string so that its
// size() is the expected result, in bytes without the terminator.
struct BackCase {
    Units engine;
    std::string text;
};

TEST(PrivateUseMapping, TowardsUtf8)
{
    // These rows are checked towards UTF-8 only. The pair D83D DE00 joins to 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600, which takes four bytes. A lone surrogate is written as a plain
    // three-byte sequence, and MalformedInputIsRefused expects the decoder to reject such bytes,
    // so those rows could not make the round trip.
    const BackCase cases[] = {
        {{0xF022}, "/"},
        {{0xF022, 'a', 0xF022, 'b'}, "/a/b"},
        {{0xF020, 0xF021, 0xF022, 0xF023, 0xF024, 0xF025, 0xF026, 0xF027, 0xF029}, "\"*/<>?\\|."},
        {{'a', 0xF028}, "a "},
        {{'x', 0xF001, 0xF01F}, "x\x01\x1f"},
        {{'a', 0xF02A}, "a\xEF\x80\xAA"},   // beyond the block's mapped part
        {{'a', 0xF000, 'b'}, "a\xEF\x80\x80" "b"},  // stays whole rather than cut at a NUL
        {{':'}, ":"},
        {{0xE9}, "\xC3\xA9"},              // listed as stored
        {{0x7FF, 0x800}, "\xDF\xBF\xE0\xA0\x80"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {{0xD800, 'a'}, "\xED\xA0\x80" "a"},  // lone high surrogate
        {{0xDC00}, "\xED\xB0\x80"},           // lone low surrogate
        {{0xFFFD}, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        ToText r = ToUtf8(c.engine);
        EXPECT_EQ(r.result, static_cast<int>(c.text.size())) << c.text;
        EXPECT_EQ(r.text, c.text);
    }
}

TEST(PrivateUseMapping, ForbiddenNamesRoundTrip)
{
    const char* names[] = {"/a?b*c", "/dir /x.", "/\x01\x02.", "/<>|\"\\", "/caf\xC3\xA9", "/\xF0\x9F\x98\x80 "};
    for (const char* name : names) {
        ToUnits engine = ToEngine(name);
        // A failed conversion leaves no units, so the test stops here rather than go on to compare
        // an empty listing with the name.
        ASSERT_GT(engine.result, 0) << name;
        EXPECT_EQ(ToUtf8(engine.units).text, name);
    }
}

TEST(Utf8Encoding, RefusedUnits)
{
    const BackCase cases[] = {
        {{'a', '/', 'b'}, ""},   // a slash inside a name
        {{'a', 0xFFFE}, ""},
        {{0xFFFF, 'b'}, ""},
    };
    for (const auto& c : cases) {
        // The wrapper empties its output on failure even where valid units came first: 'a' before
        // U+FFFE must not survive as a partial name.
        ToText r = ToUtf8(c.engine);
        EXPECT_EQ(r.result, -EINVAL);
        EXPECT_EQ(r.text, "");
    }
    // The inner routine writes "_" and goes on; U+FFFE stops it.
    const std::uint16_t slash[] = {'a', '/', 'b'};
    std::uint8_t out[16];
    std::size_t len = 0;
    // EINVAL comes back even though the whole input was converted, and len still holds the 3 bytes
    // written. A caller must therefore judge success by the return value, not by the length. The
    // input length is in bytes, 6 for three units.
    EXPECT_EQ(utf8_encodestr(slash, sizeof slash, out, &len, sizeof out, 0, 0x24), EINVAL);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "a_b");
    const std::uint16_t nonchar[] = {'a', 0xFFFE, 'b'};
    EXPECT_EQ(utf8_encodestr(nonchar, sizeof nonchar, out, &len, sizeof out, 0, 0x24), EINVAL);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "a");
}

TEST(Utf8Encoding, NulUnitInsideTheText)
{
    const std::uint16_t text[] = {'a', 0, 'b'};
    std::uint8_t out[16];
    std::size_t len = 0;
    // The input is measured by its byte length, so a zero unit does not end it. It is written as
    // the three bytes of U+2400, which keeps the result free of embedded NULs: 1 + 3 + 1 = 5
    // bytes.
    ASSERT_EQ(utf8_encodestr(text, sizeof text, out, &len, sizeof out, 0, 0x24), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "a\xE2\x90\x80" "b");
}

struct MalformedCase {
    const char* what;
    std::string bytes;
};

TEST(Utf8Decoding, MalformedInputIsRefused)
{
    // Overlong forms encode a value that fits in fewer bytes: C1 BF would give 0x7F, E0 9F BF
    // 0x7FF and F0 8F BF BF 0xFFFF. F4 90 80 80 would give 0x110000, one past the last code point.
    // BoundariesOfValidSequences holds the nearest accepted neighbours, so a change to a limit
    // should be checked against both tables.
    const MalformedCase cases[] = {
        {"overlong NUL", "\xC0\x80"},
        {"overlong two-byte", "\xC1\xBF"},
        {"overlong three-byte", "\xE0\x80\x80"},
        {"overlong three-byte top", "\xE0\x9F\xBF"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
        {"high surrogate", "\xED\xA0\x80"},
        {"low surrogate", "\xED\xBF\xBF"},
        {"U+FFFE", "\xEF\xBF\xBE"},
        {"U+FFFF", "\xEF\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"lead F8", "\xF8\x88\x80\x80\x80"},
        {"lead FF", "\xFF"},
        {"stray continuation", "\x80"},
        {"truncated two-byte", "\xC3"},
        {"truncated three-byte", "\xE2\x82"},
        {"truncated four-byte", "\xF0\x9F\x98"},
        {"bad continuation", "\xE2\x82\x41"},
        {"truncated before slash", "\xC3/a"},
    };
    for (const auto& c : cases) {
        // The valid prefix shows that units already converted are dropped on failure. The trailing
        // "x" makes a truncated sequence run into an ordinary character instead of the end of the
        // text.
        ToUnits r = ToEngine("/ok/" + c.bytes + "x");
        EXPECT_EQ(r.result, -EINVAL) << c.what;
        EXPECT_TRUE(r.units.empty()) << c.what;
    }
}

struct ValidCase {
    std::string bytes;
    Units units;
};

TEST(Utf8Decoding, BoundariesOfValidSequences)
{
    // The first and last values around each limit. F0 90 80 80 is 0x10000, the lowest value that
    // needs a pair. F4 8F BF BF is 0x10FFFF: less 0x10000 that leaves 0xFFFFF, whose two ten-bit
    // halves are both 0x3FF and give DBFF DFFF.
    const ValidCase cases[] = {
        {"\xC2\x80", {0x80}},
        {"\xDF\xBF", {0x7FF}},
        {"\xE0\xA0\x80", {0x800}},
        {"\xED\x9F\xBF", {0xD7FF}},
        {"\xEE\x80\x80", {0xE000}},
        {"\xEF\x80\xA2", {0xF022}},  // a private-use unit written directly stays itself
        {"\xEF\xBF\xBD", {0xFFFD}},
        {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    };
    for (const auto& c : cases) {
        ToUnits r = ToEngine(c.bytes);
        EXPECT_EQ(r.result, static_cast<int>(c.units.size() * 2));
        EXPECT_EQ(r.units, c.units);
    }
}

TEST(Utf8Decoding, EscapeFlagKeepsMalformedBytes)
{
    // Each malformed byte becomes a percent sign and two hex digits, so it takes three units. The
    // cut-off sequence E2 82 is escaped byte by byte, and the total is 1 + 3 + 1 + 3 + 3 = 11
    // units.
    const std::uint8_t text[] = {'a', 0xC0, 'b', 0xE2, 0x82};
    std::uint16_t out[32];
    std::size_t len = 0;
    ASSERT_EQ(utf8_decodestr(text, sizeof text, out, &len, 60, 0, UTF_ESCAPE_ILLEGAL | 0x28), 0);
    EXPECT_EQ(Units(out, out + len / 2),
              (Units{'a', '%', 'C', '0', 'b', '%', 'E', '2', '%', '8', '2'}));
}

struct BoundCase {
    const char* what;
    std::string text;
    int capacity;
    int expected;
};

TEST(Bounds, EnginePathOf512Units)
{
    const std::string emoji = "\xF0\x9F\x98\x80";
    // Capacity is in bytes, rounded up to whole units, and the terminator comes on top of it.
    // 1,023 allows (1023 + 1) / 2 = 512 units, so a result of 1,024 is correct; 1,022 allows 511.
    // A surrogate pair is refused rather than split: 1 + 510 + 2 = 513 units do not fit.
    const BoundCase cases[] = {
        {"512 units fit", "/" + std::string(511, 'a'), 1023, 1024},
        {"513 units refused", "/" + std::string(512, 'a'), 1023, -ENAMETOOLONG},
        {"600 characters refused, not cut", "/" + std::string(599, 'a'), 1023, -ENAMETOOLONG},
        {"pair ending at unit 512", "/" + std::string(509, 'a') + emoji, 1023, 1024},
        {"pair crossing unit 512", "/" + std::string(510, 'a') + emoji, 1023, -ENAMETOOLONG},
        {"a combining mark is a unit of its own", "/" + std::string(510, 'a') + "e\xCC\x81", 1023, -ENAMETOOLONG},
        {"find-record capacity 1,022", std::string(511, 'a'), 1022, 1022},
        {"find-record capacity 1,022 overflow", std::string(512, 'a'), 1022, -ENAMETOOLONG},
        {"capacity 0 takes only the empty text", "", 0, 0},
        {"capacity 0 refuses a character", "a", 0, -ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        // Exactly the units the contract asks for, so the sanitizer sees any overrun.
        std::vector<unsigned short> out(static_cast<std::size_t>((c.capacity + 1) / 2 + 1), 0xBEEF);
        int r = UTF8ToUTF16(c.text.c_str(), out.data(), c.capacity);
        EXPECT_EQ(r, c.expected) << c.what;
        if (r < 0)
            EXPECT_EQ(out[0], 0) << c.what;
        else
            EXPECT_EQ(out[static_cast<std::size_t>(r / 2)], 0) << c.what;
    }
    // A negative capacity is an invalid argument, not a text that is too long. The temporary
    // vector lives until the end of the full expression, so the pointer stays valid during the
    // call.
    EXPECT_EQ(UTF8ToUTF16("a", std::vector<unsigned short>(4).data(), -1), -EINVAL);
}

// Here, unlike in BoundCase, the capacity includes the terminator: 1,024 bytes hold at most 1,023
// bytes of text.
struct Utf8BoundCase {
    const char* what;
    Units units;
    int capacity;
    int expected;
};

TEST(Bounds, Utf8PathOf1023Bytes)
{
    Units euros(341, 0x20AC);  // 1,023 bytes
    Units longer = euros;
    longer.push_back('a');
    // 340 three-byte characters and one letter make 1,021 bytes. Another three bring it to 1,024,
    // which leaves no room for the terminator, so the whole text is refused instead of ending in
    // part of a character.
    Units straddle(340, 0x20AC);
    straddle.push_back('a');
    straddle.push_back(0x20AC);  // 1,021 + 3 bytes
    const Utf8BoundCase cases[] = {
        {"1,023 bytes fit", Units(1023, 'a'), 1024, 1023},
        {"1,024 bytes refused", Units(1024, 'a'), 1024, -ENAMETOOLONG},
        {"three-byte characters filling it", euros, 1024, 1023},
        {"one byte more", longer, 1024, -ENAMETOOLONG},
        {"sequence not cut", straddle, 1024, -ENAMETOOLONG},
        {"capacity 1 takes only the empty text", {}, 1, 0},
        {"capacity 1 refuses a character", {'a'}, 1, -ENAMETOOLONG},
        {"capacity 0", {}, 0, -ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        Units text = c.units;
        // UTF16ToUTF8 receives no input length, so the units must end with a zero.
        text.push_back(0);
        // At least one byte is allocated even for capacity 0, so that out[0] can be read
        // afterwards. The 'Z' still being there proves that nothing was written, not even a
        // terminator.
        std::vector<char> out(static_cast<std::size_t>(c.capacity > 0 ? c.capacity : 1), 'Z');
        int r = UTF16ToUTF8(text.data(), c.capacity > 0 ? out.data() : out.data(), c.capacity);
        EXPECT_EQ(r, c.expected) << c.what;
        if (r >= 0)
            EXPECT_EQ(std::strlen(out.data()), static_cast<std::size_t>(r)) << c.what;
        else if (c.capacity > 0)
            EXPECT_EQ(out[0], 0) << c.what;
        else
            EXPECT_EQ(out[0], 'Z') << c.what;
    }
}

TEST(Arguments, NullArguments)
{
    unsigned short units[8] = {'a', 0};
    char text[8] = "a";
    // The error conventions differ by layer. The wrappers return -1 for a null pointer, not
    // -EINVAL, while the inner routines return a positive EINVAL. UTF16StringCat returns null for
    // a null destination, but for a null source it returns the destination unchanged.
    EXPECT_EQ(UTF8ToUTF16(nullptr, units, 16), -1);
    EXPECT_EQ(UTF8ToUTF16(text, nullptr, 16), -1);
    EXPECT_EQ(UTF16ToUTF8(nullptr, text, 8), -1);
    EXPECT_EQ(UTF16ToUTF8(units, nullptr, 8), -1);
    EXPECT_EQ(UTF8ToUTF16WithFlags(nullptr, units, 16, 0x28), -1);
    EXPECT_EQ(UTF16ToUTF8WithFlags(nullptr, text, 8, 0x24), -1);
    EXPECT_EQ(UTF16StringCat(nullptr, units), nullptr);
    EXPECT_EQ(UTF16StringCat(units, nullptr), units);
    EXPECT_EQ(units[0], 'a');
    EXPECT_EQ(units[1], 0);
    std::size_t len = 0;
    EXPECT_EQ(utf8_decodestr(nullptr, 1, units, &len, 16, 0, 0x28), EINVAL);
    EXPECT_EQ(utf8_encodestr(nullptr, 2, reinterpret_cast<std::uint8_t*>(text), &len, 8, 0, 0x24), EINVAL);
}

TEST(Arguments, UnknownFlagsRefused)
{
    unsigned short units[8];
    char text[8];
    unsigned short in[] = {'a', 0};
    // The accepted flags are checked separately for each direction, and a refusal gives -EINVAL,
    // unlike the -1 for null arguments.
    EXPECT_EQ(UTF8ToUTF16WithFlags("a", units, 16, 0x01), -EINVAL);
    EXPECT_EQ(UTF16ToUTF8WithFlags(in, text, 8, 0x10), -EINVAL);
}

TEST(StringCat, ListingPattern)
{
    unsigned short pattern[8] = {0xF022, 0};
    unsigned short star[] = {'*', 0};
    EXPECT_EQ(UTF16StringCat(pattern, star), pattern);
    EXPECT_EQ(Units(pattern, pattern + 3), (Units{0xF022, '*', 0}));

    unsigned short dir[8] = {0xF022, 'd', 0};
    unsigned short tail[] = {0xF022, '*', 0};
    // The bound counts units of the destination, terminator included: 2 + 2 + 1 = 5 just fits.
    EXPECT_EQ(UTF16StringCatBounded(dir, tail, 5), dir);
    EXPECT_EQ(Units(dir, dir + 5), (Units{0xF022, 'd', 0xF022, '*', 0}));
    unsigned short full[4] = {'a', 'b', 0};
    // This needs 2 + 1 + 1 = 4 units. The array has them, but the stated bound of 3 decides, and
    // the destination keeps its old text.
    EXPECT_EQ(UTF16StringCatBounded(full, star, 3), nullptr);
    EXPECT_EQ(Units(full, full + 3), (Units{'a', 'b', 0}));
    // With no terminator within the bound there is no place to append, so the call fails.
    unsigned short unterminated[2] = {'a', 'b'};
    EXPECT_EQ(UTF16StringCatBounded(unterminated, star, 2), nullptr);
}

TEST(Flags, ByteSwapAndNoTerminator)
{
    // The fill value shows where writing stopped: the third unit must still be 0xAAAA, which
    // proves that no terminator was added.
    std::uint16_t out[8] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    std::size_t len = 0;
    const std::uint8_t text[] = {'a', 0xC3, 0xA9};
    ASSERT_EQ(utf8_decodestr(text, sizeof text, out, &len, 16, 0, UTF_REVERSE_ENDIAN | UTF_NO_NULL_TERM), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(Units(out, out + 3), (Units{0x6100, 0xE900, 0xAAAA}));

    std::uint8_t utf8[8];
    std::memset(utf8, 0x55, sizeof utf8);
    // Capacity 3 is exactly the text, 1 + 2 bytes, which works because no terminator is asked for.
    // The untouched 0x55 after it confirms that. len can be both input and output because its
    // value is passed before the call overwrites it.
    ASSERT_EQ(utf8_encodestr(out, len, utf8, &len, 3, 0, UTF_REVERSE_ENDIAN | UTF_NO_NULL_TERM), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(utf8), 4), "a\xC3\xA9\x55");
}

TEST(Flags, AlternativeSlashTradesPlaces)
{
    std::uint16_t out[8];
    std::size_t len = 0;
    const std::uint8_t text[] = {'a', '/', ':'};
    // With ':' as the alternative slash, the two characters swap in both directions, so the
    // encoding call below restores the original bytes.
    ASSERT_EQ(utf8_decodestr(text, sizeof text, out, &len, 16, ':', 0), 0);
    EXPECT_EQ(Units(out, out + len / 2), (Units{'a', ':', '/'}));
    std::uint8_t utf8[8];
    ASSERT_EQ(utf8_encodestr(out, len, utf8, &len, sizeof utf8, ':', 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(utf8), len), "a/:");
}

TEST(Flags, DecomposingForms)
{
    // Listing with the decomposing form, and back to the engine.
    const Units names[] = {{0xE9}, {'C', 'a', 'f', 0xE9}, {0x1EAD}, {0xD55C, 0xAE00}, {0xF025, 0xE0, 0xF029}};
    for (const auto& name : names) {
        ToText decomposed = ToUtf8(name, 1024, kUtfDecompose | kUtfPrivateUse);
        ASSERT_GT(decomposed.result, 0);
        // Without this check, a decomposing flag that did nothing would still pass the round trip
        // below.
        EXPECT_NE(decomposed.text, ToUtf8(name).text);
        EXPECT_EQ(ToEngine(decomposed.text, 1023, kUtfPrecompose | kUtfPrivateUse).units, name);
    }
    EXPECT_EQ(ToUtf8({0xE9}, 1024, 0x24).text, "e\xCC\x81");

    // Without precomposition a decomposed name reaches the engine as written.
    EXPECT_EQ(ToEngine("e\xCC\x81", 1023, kUtfPrivateUse).units, (Units{'e', 0x301}));
    // The decoder's own decomposing form puts the marks in canonical order.
    EXPECT_EQ(ToEngine("\xC3\xA9\xCC\x96", 1023, kUtfDecompose | kUtfPrivateUse).units,
              (Units{'e', 0x316, 0x301}));
}

TEST(Flags, StoredNamesComeBackAndGoBackAsStored)
{
    // The two wrappers undo each other on whatever a volume stores: decomposed or unordered
    // marks, Hangul jamo, private-use units and the characters they stand for.
    const Units stored[] = {
        {'e', 0x301},
        {'x', 0x301, 0x316},
        {0x1112, 0x1161, 0x11AB},
        {0xF025, 'a', 0xF029},
        {'?', 'a', '.'},
        {0xE9, 0x323},
        {0xD83D, 0xDE00, 0x301},
        {0xF000, 'a'},
        {'a', ':', 'b'},
    };
    // Several of these names would change under normalization: U+0301 before U+0316 is not
    // canonical order, and the three jamo would compose to U+D55C. They therefore fail as soon as
    // either wrapper starts to compose, decompose or reorder by default.
    for (const auto& name : stored) {
        ToText listed = ToUtf8(name);
        ASSERT_GT(listed.result, 0);
        EXPECT_EQ(ToEngine(listed.text).units, name);
    }
    // A composing form composes what it is given; the wrapper leaves it.
    EXPECT_EQ(ToEngine("e\xCC\x81", 1023, kUtfPrecompose | kUtfPrivateUse).units, Units{0xE9});
    EXPECT_EQ(ToEngine("e\xCC\x81").units, (Units{'e', 0x301}));
}

}  // namespace
