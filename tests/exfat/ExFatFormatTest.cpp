// Checksums, name hashes, times and the up-case table, against entries made by Windows
// and volumes made by mkfs.exfat.
#include <gtest/gtest.h>

#include "ExFatEngine.h"
#include "ExFatTestSupport.h"

namespace {
// Takes two digits at a time, so "8503" becomes 0x85, 0x03. A lone last digit is dropped, and
// std::stoi throws on text that does not start with a hex digit.
std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The entry set of "System Volume Information" as Windows wrote it (UTC+3).
const std::string kWindowsSet =
    "8503054d1600000035a4375435a4375435a43754acac8c8c8c00000000000000"
    "c0030019b8ff0000000200000000000000000000120000000002000000000000"
    "c100530079007300740065006d00200056006f006c0075006d00650020004900"
    "c1006e0066006f0072006d006100740069006f006e0000000000000000000000";

TEST(ExFatFormat, WindowsEntrySetChecksumHashAndTimes)
{
    std::vector<uint8_t> set = Hex(kWindowsSet);
    ASSERT_EQ(set.size(), 128u);
    // The set stores its checksum in bytes 2 and 3 as 05 4d, little-endian 0x4d05. Those two bytes
    // are left out of the sum, or it could not match itself.
    EXPECT_EQ(exfat_set_checksum(set.data(), 4), 0x4d05);
    exfat ef;
    ef.upcase.resize(0x10000);
    // The name is plain ASCII, so folding a to z is enough for its hash: 'a' is 97, less 32 gives
    // 65, 'A'. The expected 0xffb8 is stored as b8 ff in the set's stream entry.
    for (uint32_t c = 0; c < 0x10000; c++) ef.upcase[c] = uint16_t(c >= 'a' && c <= 'z' ? c - 32 : c);
    std::u16string name = u"System Volume Information";
    EXPECT_EQ(exfat_calc_name_hash(&ef, reinterpret_cast<const uint16_t*>(name.data()), name.size()), 0xffb8);
    // Created 2022-01-23 20:33:43.72 at UTC+3.
    EXPECT_EQ(exfat_exfat2unix(0x5437, 0xa435, 0xac, 0x8c), 1642959223);
    // Name entries built for the same name give the same bytes.
    uint8_t names[64];
    // A name entry holds 15 UTF-16 units, so these 25 characters need two: 15 in the first, 10 in
    // the second with zeros behind. The comparison starts at byte 64 to pass the file and stream
    // entries.
    ASSERT_EQ(exfat_build_name_entries(reinterpret_cast<const uint16_t*>(name.data()), name.size(), names, 2), 2);
    EXPECT_TRUE(std::equal(names, names + 64, set.begin() + 64));
}

TEST(ExFatFormat, TimeConversions)
{
    // This is a global. Rows with a zone byte of 0 lack the 0x80 "offset valid" bit, so their
    // result depends on it.
    exfat_timezone = 0;  // the fields as UTC
    auto date = [](int y, int m, int d) { return uint16_t((y - 1980) << 9 | m << 5 | d); };
    // Seconds are stored halved, so an odd second is lost here and has to come from the 10 ms
    // increment.
    auto tod = [](int h, int mi, int s) { return uint16_t(h << 11 | mi << 5 | s / 2); };
    // Dates or times out of range convert to 0. An increment of 150 adds 1.5 s, so 10 s becomes 11
    // whole seconds. In 0xF0 the low seven bits are 0x70, which is -16 quarter hours as a signed
    // value, so UTC lies 4 hours later.
    struct Row {
        const char* what;
        uint16_t date, time;
        uint8_t cs, tz;
        time_t unix;
    } rows[] = {
        {"plain", date(2000, 1, 1), tod(0, 0, 0), 0, 0, 946684800},
        {"odd second from the increment", date(2000, 1, 1), tod(0, 0, 10), 150, 0, 946684811},
        {"month 13", uint16_t(date(2000, 1, 1) | 13 << 5), 0, 0, 0, 0},
        {"day 0", uint16_t(date(2000, 1, 1) & ~0x1F), 0, 0, 0, 0},
        {"minute 60", date(2000, 1, 1), uint16_t(60 << 5), 0, 0, 0},
        {"increment 200", date(2000, 1, 1), 0, 200, 0, 0},
        {"offset -4h", date(2000, 1, 1), tod(0, 0, 0), 0, 0xF0, 946684800 + 4 * 3600},
        {"after 2100-02-28", date(2100, 3, 1), 0, 0, 0, 4107542400},
    };
    for (const Row& r : rows) EXPECT_EQ(exfat_exfat2unix(r.date, r.time, r.cs, r.tz), r.unix) << r.what;

    uint16_t d, t;
    uint8_t cs;
    exfat_unix2exfat(352289731, &d, &t, &cs, 0);  // 1981-03-01 10:15:31
    EXPECT_EQ(d, date(1981, 3, 1));
    EXPECT_EQ(t, tod(10, 15, 30));
    // Second 31 is stored as 30 plus 100 increments of 10 ms.
    EXPECT_EQ(cs, 100);
    exfat_unix2exfat(0, &d, &t, &cs, 0);  // before 1980
    EXPECT_EQ(d, date(1980, 1, 1));
    EXPECT_EQ(t, 0);
    // The year field has seven bits, so 1980 + 127 = 2107 is the last year. Later times are held
    // at its final two-second step instead of wrapping round.
    exfat_unix2exfat(8000000000LL, &d, &t, &cs, 0);  // past 2107
    EXPECT_EQ(d, date(2107, 12, 31));
    EXPECT_EQ(t, tod(23, 59, 58));
    exfat_unix2exfat(946684800, &d, &t, &cs, 0x8c);  // written in the entry's own zone
    EXPECT_EQ(t, tod(3, 0, 0));
}

TEST(ExFatFormat, BootChecksumSkipsFlagsAndPercent)
{
    std::vector<uint8_t> sector = Pattern(512, 3);
    uint32_t sum = exfat_vbr_start_checksum(sector.data(), 512);
    // Offsets 106 and 107 hold the volume flags and 112 the percentage in use. These change while
    // a volume is in use, without the boot checksum being rewritten.
    for (size_t at : {106, 107, 112}) {
        std::vector<uint8_t> changed = sector;
        changed[at] ^= 0xFF;
        EXPECT_EQ(exfat_vbr_start_checksum(changed.data(), 512), sum) << at;
    }
    // The byte just before the flags must still count, which shows that the skipped range does not
    // start too early.
    sector[105] ^= 1;
    EXPECT_NE(exfat_vbr_start_checksum(sector.data(), 512), sum);
}

TEST(ExFatFormat, UpcaseTableIsExpandedAndChecked)
{
    if (!HaveTool("mkfs.exfat")) GTEST_SKIP() << "exfatprogs not installed";
    TempDir dir;
    std::string image = dir.File("u.img");
    ASSERT_TRUE(MakeExfatImage(image, 8ull << 20, "4k"));
    {
        ImageFileDevice device(image);
        ASSERT_TRUE(device.Open());
        exfat ef;
        ASSERT_EQ(exfat_mount(&ef, &device, "ro"), 0);
        ASSERT_EQ(ef.upcase.size(), 0x10000u);
        // Covers Latin, Greek, Cyrillic and full-width pairs. 'Z' and the Hebrew letter 0x5D0 have
        // no other upper case and must map to themselves.
        struct Row {
            uint16_t lower, upper;
        } rows[] = {{'a', 'A'}, {'Z', 'Z'}, {0xE9, 0xC9}, {0x3B1, 0x391}, {0x430, 0x410}, {0xFF41, 0xFF21}, {0x5D0, 0x5D0}};
        for (const Row& r : rows) EXPECT_EQ(ef.upcase[r.lower], r.upper) << std::hex << r.lower;
        exfat_unmount(&ef);
    }
    // A wrong checksum in the up-case entry keeps the volume from mounting.
    std::vector<uint8_t> bytes = ReadAll(image);
    uint64_t ss = uint64_t(1) << bytes[0x6C];
    uint64_t heap = (bytes[0x58] | bytes[0x59] << 8 | bytes[0x5A] << 16 | uint64_t(bytes[0x5B]) << 24) * ss;
    uint32_t root = bytes[0x60] | bytes[0x61] << 8 | bytes[0x62] << 16 | uint32_t(bytes[0x63]) << 24;
    // Clusters are numbered from 2, hence the subtraction. With 512-byte sectors and 4 KiB
    // clusters the shift at 0x6D is 3, so root cluster 5 would start 3 * 4096 bytes into the heap.
    uint64_t rootAt = heap + (uint64_t(root) - 2) * (ss << bytes[0x6D]);
    bool patched = false;
    // Directory entries are 32 bytes long and type 0x82 is the up-case table's. Its checksum
    // begins at offset 4, so flipping one bit there leaves the table itself intact.
    for (uint64_t at = rootAt; at < rootAt + 4096; at += 32) {
        if (bytes[at] == 0x82) {
            bytes[at + 4] ^= 1;
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    WriteAll(image, bytes);
    Mounted m(image);
    EXPECT_EQ(m.volume, nullptr);
}
}  // namespace
