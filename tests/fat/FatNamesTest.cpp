// Short names, case flags and long-name entries as Windows lays them out.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "DirectoryEntry.h"
#include "LongFileName.h"
#include "ShortName.h"

namespace {

// A short name is 11 space-padded bytes with no terminating zero, so the length must be given.
std::string Str11(const uint8_t* n) { return std::string(reinterpret_cast<const char*>(n), 11); }

// Add receives only a pointer, so each string has to be a full 11 bytes with its padding, as in
// "AEEEEE~1B  ".
CShortNameSet Taken(const std::set<std::string>& names)
{
    CShortNameSet set;
    for (const std::string& n : names) set.Add(reinterpret_cast<const uint8_t*>(n.data()));
    return set;
}

TEST(FatNames, DirectShortNamesAndCaseFlags)
{
    struct Row {
        const char* name;
        bool needsLong;
        const char* short11;
        uint8_t caseFlags;
        const char* shown;
    };
    // A name fits directly when base and extension are each in a single case: flag 0x08 marks a
    // lower-case base, 0x10 a lower-case extension, 0x18 both. "Readme" mixes cases within the
    // base and so needs a long name, as do an extension over three characters, a second dot or a
    // space.
    const Row rows[] = {
        {"readme.txt", false, "README  TXT", 0x18, "readme.txt"},
        {"README.TXT", false, "README  TXT", 0x00, "README.TXT"},
        {"README.txt", false, "README  TXT", 0x10, "README.txt"},
        {"readme.TXT", false, "README  TXT", 0x08, "readme.TXT"},
        {"Readme.txt", true, nullptr, 0, nullptr},
        {"FILE", false, "FILE       ", 0x00, "FILE"},
        {"a~1", false, "A~1        ", 0x08, "a~1"},
        {"two.dots.txt", true, nullptr, 0, nullptr},
        {"toolongname.txt", true, nullptr, 0, nullptr},
        {"name.text", true, nullptr, 0, nullptr},
        {"trailing.", true, nullptr, 0, nullptr},
        {"trailing ", true, nullptr, 0, nullptr},
        {"with space", true, nullptr, 0, nullptr},
        {"a+b.txt", true, nullptr, 0, nullptr},
        {".profile", true, nullptr, 0, nullptr},
        {"caf\xc3\xa9", true, nullptr, 0, nullptr},
        {"*", true, nullptr, 0, nullptr},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(IsLongNameNeed(r.name), r.needsLong) << r.name;
        // The remaining columns are null for these rows and must not be compared.
        if (r.needsLong) continue;
        uint8_t n[11];
        uint8_t flags = 0;
        MakeDirectShortName(r.name, n, flags);
        EXPECT_EQ(Str11(n), r.short11) << r.name;
        EXPECT_EQ(flags, r.caseFlags) << r.name;
        // The stored bytes are upper case, so the typed spelling comes back only through the
        // flags.
        EXPECT_EQ(ShortNameDisplay(n, flags), r.shown) << r.name;
    }
}

TEST(FatNames, GeneratedShortNamesAreUnique)
{
    struct Row {
        const char* name;
        std::set<std::string> taken;
        const char* expect;
    };
    // The base is the first six letters with spaces dropped, filled up with E when shorter, and
    // the extension keeps three characters. The number is one above the highest taken, not the
    // first gap: with ~1 and ~3 in use the result is ~4.
    const Row rows[] = {
        {"Long File Name.text", {}, "LONGFI~1TEX"},
        {"Longfile2.text", {"LONGFI~1TEX"}, "LONGFI~2TEX"},
        // "~2" was deleted: the next name must still differ from "~3".
        {"Long File Name.text", {"LONGFI~1TEX", "LONGFI~3TEX"}, "LONGFI~4TEX"},
        {"Long File Name.text", {"LONGFI~1TEX", "LONGFI~2TEX", "LONGFI~4TEX"}, "LONGFI~5TEX"},
        {".a.txt", {}, "AEEEEE~1TXT"},
        {"a.b", {}, "AEEEEE~1B  "},
    };
    for (const Row& r : rows) {
        uint8_t n[11];
        ASSERT_TRUE(MakeGeneratedShortName(r.name, Taken(r.taken), n)) << r.name;
        EXPECT_EQ(Str11(n), r.expect) << r.name;
    }
    // Names whose first six bytes are not all letters take a base from the sequence; a full
    // series of nine moves on to the next base.
    std::set<std::string> taken;
    CShortNameSet set;
    // The same long name 30 times: at nine aliases a base, three bases cover 27, so the run
    // reaches at least a fourth.
    for (int i = 0; i < 30; ++i) {
        uint8_t n[11];
        ASSERT_TRUE(MakeGeneratedShortName("2019 report.doc", set, n));
        EXPECT_EQ(n[6], '~');
        EXPECT_EQ(Str11(n).substr(8), "DOC");
        EXPECT_TRUE(taken.insert(Str11(n)).second) << Str11(n);
        // Each alias joins the set before the next call, which avoids only what the set holds.
        set.Add(n);
    }
}

// A directory holds up to 65,536 slots; its aliases must stay unique all the way, where a
// sequence of bases that repeats every 2,100 values ran out after about 15,000.
TEST(FatNames, AliasesStayUniqueUpToAFullDirectory)
{
    uint8_t b[6];
    RandShortNameAt(0, b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 6), "AAAAAA");
    std::set<std::string> bases;
    // Nine aliases a base means 65,536 aliases need at least 7,282 bases; checking 200,000 for
    // repeats leaves ample room.
    for (uint32_t c = 0; c < 200000; ++c) {
        RandShortNameAt(c, b);
        for (uint8_t ch : b) ASSERT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << c;
        ASSERT_TRUE(bases.insert(std::string(reinterpret_cast<char*>(b), 6)).second) << "base repeats at " << c;
    }

    struct Row {
        const char* what;
        std::string (*name)(int);
    };
    const Row rows[] = {
        {"letters first: the name's own base, then the sequence",
         [](int i) { return "file number " + std::to_string(i) + ".txt"; }},
        {"a digit first: the sequence from the start", [](int i) { return "2019 report " + std::to_string(i) + ".doc"; }},
    };
    for (const Row& r : rows) {
        // A fresh set per row, so each naming pattern starts from an empty directory.
        CShortNameSet set;
        std::set<std::string> seen;
        // More than a real directory can reach: a long name takes at least two slots, so fewer
        // than 32,768 fit.
        for (int i = 0; i < 65536; ++i) {
            uint8_t n[11];
            ASSERT_TRUE(MakeGeneratedShortName(r.name(i), set, n)) << r.what << ": alias " << i;
            ASSERT_EQ(n[6], '~') << r.what;
            ASSERT_TRUE(n[7] >= '1' && n[7] <= '9') << r.what;
            ASSERT_TRUE(seen.insert(Str11(n)).second) << r.what << ": " << Str11(n) << " twice at " << i;
            set.Add(n);
        }
    }
}

TEST(FatNames, LongNameEntriesRoundTrip)
{
    struct Row {
        std::string name;
        size_t entries;
    };
    // An entry holds 13 units: 13 fit in one, 14 need two, and 255 fill 19 entries with 8 units
    // left for a twentieth. The last name is nine bytes of UTF-8 but only three units, so one
    // entry does.
    const Row rows[] = {
        {"Readme.txt", 1},
        {"exactly13unit", 1},
        {"fourteen units", 2},
        {std::string(255, 'y'), 20},
        {"\xe6\x97\xa5\xe6\x9c\xac", 1},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> lfn;
        ASSERT_TRUE(GetLongNameFDT(r.name, 0x5A, lfn)) << r.name;
        ASSERT_EQ(lfn.size(), r.entries * 32) << r.name;
        CLongFileName collector;
        // Positions start at 10 rather than 0, so that a wrong or unset first position shows in
        // the check below.
        for (size_t i = 0; i < r.entries; ++i) collector.Push(static_cast<uint32_t>(10 + i), lfn.data() + i * 32);
        uint32_t first = 0, count = 0;
        EXPECT_EQ(collector.GetFileName(0x5A, first, count), r.name);
        EXPECT_EQ(first, 10u);
        EXPECT_EQ(count, r.entries);
        // A differing checksum means the long entries belong to some other short entry, so no name
        // may be returned.
        EXPECT_EQ(collector.GetFileName(0x5B, first, count), "") << "checksum must agree";
    }
    // Padding: after the name one 0x0000 unit when room is left, then 0xFFFF.
    std::vector<uint8_t> lfn;
    ASSERT_TRUE(GetLongNameFDT("Readme.txt", 1, lfn));
    // 0x40 marks the last part of the name and the low bits give its number, here 1. Parts are
    // stored last first, so a longer name also begins with its marked entry.
    EXPECT_EQ(lfn[0], 0x41);
    EXPECT_EQ(lfn[11], 0x0F);
    // Units 1 to 5 lie at bytes 1 to 10, units 6 to 11 at 14 to 25, and units 12 and 13 at 28 to
    // 31. "Readme.txt" has 10 units, so its terminator is unit 11, at byte 24.
    EXPECT_EQ(lfn[24] | (lfn[25] << 8), 0x0000);  // unit 11
    EXPECT_EQ(lfn[28] | (lfn[29] << 8), 0xFFFF);  // unit 12
    std::vector<uint8_t> exact;
    ASSERT_TRUE(GetLongNameFDT("exactly13unit", 1, exact));
    // Unit 13 is the name's last letter: a name that fills its entry gets no terminator and no
    // extra entry.
    EXPECT_EQ(exact[30] | (exact[31] << 8), 't');
    EXPECT_FALSE(GetLongNameFDT(std::string(256, 'z'), 1, lfn));
    EXPECT_FALSE(GetLongNameFDT("", 1, lfn));
}

TEST(FatNames, ChecksumAndValidity)
{
    const uint8_t name[11] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'};
    uint8_t sum = 0;
    // The sum is rotated right by one bit before each byte is added, and the cast drops the carry.
    // After 'R' it is 0x52; rotated to 0x29 and with 'E' (0x45) added, it is 0x6E.
    for (uint8_t c : name) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    EXPECT_EQ(ShortNameChecksum(name), sum);

    struct Row {
        const char* what;
        std::function<void(uint8_t*)> change;
        bool valid;
    };
    // Dates pack the day in the low five bits and the month in the next four: 0x509F is day 31 of
    // month 4. Times keep minutes from bit 5, so 0x0780 is minute 60. An all-zero date counts as
    // never set and is valid, whereas day 0 with a month and year is not. Attribute 0x18 combines
    // label 0x08 and directory 0x10.
    const Row rows[] = {
        {"plain", [](uint8_t*) {}, true},
        {"dot entry", [](uint8_t* e) { std::memcpy(e, ".          ", 11); }, false},
        {"dot-dot entry", [](uint8_t* e) { std::memcpy(e, "..         ", 11); }, false},
        // Characters a short name should not hold still name the entry, as other systems show it.
        {"plus sign", [](uint8_t* e) { e[1] = '+'; }, true},
        {"colon", [](uint8_t* e) { e[3] = ':'; }, true},
        {"control byte", [](uint8_t* e) { e[2] = 3; }, true},
        {"space first", [](uint8_t* e) { e[0] = ' '; }, false},
        {"label and directory", [](uint8_t* e) { e[11] = 0x18; }, false},
        {"creation day 0 in a set date", [](uint8_t* e) { e[16] = 0x20; e[17] = 0x52; }, false},
        {"dates never set", [](uint8_t* e) { std::memset(e + 14, 0, 6); std::memset(e + 22, 0, 4); }, true},
        {"minute 60", [](uint8_t* e) { e[22] = 0x80; e[23] = 0x07; }, false},
        {"31 April", [](uint8_t* e) { e[24] = 0x9F; e[25] = 0x50; }, false},
    };
    for (const Row& r : rows) {
        uint8_t e[32] = {};
        std::memcpy(e, name, 11);
        e[11] = 0x20;
        e[16] = 0x21; e[17] = 0x52;  // 2021-01-01
        e[18] = 0x21; e[19] = 0x52;
        e[24] = 0x21; e[25] = 0x52;
        // Runs last, on an otherwise valid entry, so that the verdict depends on this one change.
        r.change(e);
        EXPECT_EQ(CDirectoryEntry(e, 0, true).IsValid(), r.valid) << r.what;
    }
}

} // namespace
