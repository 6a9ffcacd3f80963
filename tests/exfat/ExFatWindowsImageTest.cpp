// A volume made by Windows: every path of its listing, with sizes and times, and every
// file's content as the independent reader sees it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <iostream>
#include <map>
#include <sstream>

#include "ExFatTestSupport.h"

namespace {
// Compares the engine's view of a prepared volume with two outside sources: a text listing for
// paths, sizes and times, and an independent reader for content hashes. SetUp unpacks a private
// copy of the image and turns the listing into a map keyed by full path; Walk builds a map with
// the same keys from the mounted volume, so the two can be matched entry by entry. One test mounts
// read-only and requires the image bytes to stay the same. The other changes files and hands the
// unmounted image to the checkers.
struct Expected {
    long long mtime, atime, crtime;  // FILETIME ticks
    uint64_t size;
};

// The listing gives Windows' local times of a UTC+3 zone, as the entries hold them, with the
// fraction of a second the entry keeps (10 ms for creation and modification).
long long ParseLocalTime(const std::string& text)
{
    // Zeroed first, because strptime sets only the fields its format names.
    struct tm tm {};
    const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!rest) return -1;
    // timegm reads the fields as UTC, so the three hours of the zone come off afterwards: 12:00:00
    // in the listing becomes 09:00:00 UTC.
    long long ticks = FileTimeToTicks(UnixSecondsToFileTime((long long)timegm(&tm) - 3 * 3600));
    if (*rest == '.') {
        // A tick is 100 ns, so the first decimal is worth 1000000 ticks and each next one a tenth
        // of that: ".25" adds 2000000 + 500000. After seven digits the scale drops to 0 and the
        // loop ends.
        long long scale = 1000000;
        for (const char* d = rest + 1; *d >= '0' && *d <= '9' && scale >= 1; ++d, scale /= 10)
            ticks += (*d - '0') * scale;
    }
    return ticks;
}

class ExFatWindowsImage : public testing::Test {
protected:
    void SetUp() override
    {
        std::string data = TW_TEST_DATA "/exfat";
        if (access((data + "/exfat_win.raw.gz").c_str(), R_OK) != 0)
            GTEST_SKIP() << "no Windows-made volume in " << data;
        image = dir.File("win.raw");
        // Unpacked into the temporary folder, so tests that write never touch the stored archive.
        ASSERT_EQ(RunCommand("gzip -dc '" + data + "/exfat_win.raw.gz' > '" + image + "'").status, 0);
        // Paths are converted to UTF-8 because they are later looked up against names from
        // NameUtf8.
        std::istringstream in(RunCommand("iconv -f CP1251 -t UTF-8 '" + data +
                                         "/exfat_win_stat.txt' | tr -d '\\r'")
                                  .output);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::stringstream ss(line);
            std::string field;
            while (std::getline(ss, field, '\t')) f.push_back(field);
            // A row is path, modification, access and creation time, and size; lines with another
            // number of fields are passed over.
            if (f.size() != 5) continue;
            expected[f[0]] = {ParseLocalTime(f[1]), ParseLocalTime(f[2]), ParseLocalTime(f[3]), std::stoull(f[4])};
        }
        // Catches a listing that was cut short, badly converted, or had rows dropped by the field
        // check.
        ASSERT_EQ(expected.size(), 702u);
    }
    void Walk(IVolume* v, const std::string& dirPath, std::map<std::string, _FIND_FILE_DATA>* out)
    {
        auto pattern = EnginePath(dirPath == "/" ? "/" : dirPath + "/");
        pattern.insert(pattern.begin() + long(std::find(pattern.begin(), pattern.end(), 0) - pattern.begin()), '*');
        _FIND_FILE_DATA d{};
        void* f = v->FindFirstFile(pattern.data(), &d);
        if (!f) return;
        // Subfolders are collected and entered only after the search is closed, so the recursion
        // holds one find handle at a time, however deep the tree.
        std::vector<std::string> dirs;
        do {
            std::string path = (dirPath == "/" ? "" : dirPath) + "/" + NameUtf8(d.cFileName);
            (*out)[path] = d;
            if (d.dwFileAttributes & 0x10) dirs.push_back(path);
            // Cleared so that no field of the previous entry can carry over into the next.
            d = {};
        } while (v->FindNextFile(f, &d));
        v->CloseFindHandle(f);
        for (const std::string& sub : dirs) Walk(v, sub, out);
    }
    TempDir dir;
    std::string image;
    std::map<std::string, Expected> expected;
};

TEST_F(ExFatWindowsImage, ListsEveryPathWithSizesTimesAndContent)
{
    // Taken before mounting and compared after the mount has ended, so writes during unmount would
    // show too.
    std::vector<uint8_t> before = ReadAll(image);
    std::map<std::string, std::string> manifest = InspectManifest(image);
    {
        Mounted m(image, /*readOnly=*/true);
        ASSERT_NE(m.volume, nullptr);
        unsigned short label[64] = {};
        ASSERT_TRUE(m.volume->GetVolLabel(label, 64));
        EXPECT_EQ(NameUtf8(label), "test123");
        std::map<std::string, _FIND_FILE_DATA> found;
        Walk(m.volume, "/", &found);
        // Equal counts together with every expected path being found mean that there are no extra
        // paths either.
        EXPECT_EQ(found.size(), expected.size());
        for (auto& [path, e] : expected) {
            auto it = found.find(path);
            if (it == found.end()) {
                ADD_FAILURE() << "missing " << path;
                continue;
            }
            const _FIND_FILE_DATA& d = it->second;
            if (!(d.dwFileAttributes & 0x10)) {  // the listing gives directories no size
                EXPECT_EQ((uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow, e.size) << path;
            }
            EXPECT_EQ(FileTimeToTicks(d.ftLastWriteTime), e.mtime) << path;
            EXPECT_EQ(FileTimeToTicks(d.ftLastAccessTime), e.atime) << path;
            EXPECT_EQ(FileTimeToTicks(d.ftCreationTime), e.crtime) << path;
        }
        int files = 0;
        for (auto& [path, sum] : manifest) {
            std::vector<uint8_t> data;
            EXPECT_TRUE(ReadWhole(m.volume, path, &data)) << path;
            EXPECT_EQ(Sha256Hex(data), sum) << path;
            files++;
        }
        if (InspectTool().empty())
            std::cout << "note: no exfat-inspect in " TW_ORACLE_TOOLS ": file contents are not compared\n";
        else
            EXPECT_EQ(files, 401);
    }
    EXPECT_TRUE(ReadAll(image) == before) << "a read-only mount changed the image";
}

TEST_F(ExFatWindowsImage, ChangesKeepTheVolumeConsistent)
{
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        ASSERT_TRUE(WriteWhole(m.volume, "/2/\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x8F \xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0/new.bin",
                               Pattern(7000, 4)));
        auto from = EnginePath("/101.bin"), to = EnginePath("/2");
        // The second argument is the destination folder; the file keeps its name.
        ASSERT_TRUE(m.volume->MoveFileTo(from.data(), to.data()));
        auto del = EnginePath("/103.bin");
        ASSERT_TRUE(m.volume->DeleteFile(del.data()));
        std::vector<uint8_t> grown = Pattern(3000, 5);
        // Writing at offset 3 covers bytes 3 to 3002, so the change starts inside a sector and the
        // bytes before it must be kept.
        ASSERT_TRUE(WriteWhole(m.volume, "/105.bin", grown, 3));
    }
    bool clean = false;
    std::string out = FsckOutput(image, &clean);
    EXPECT_TRUE(clean) << out;
    std::string text;
    if (InspectTool().empty())
        std::cout << "note: no exfat-inspect in " TW_ORACLE_TOOLS ": the volume is judged by fsck.exfat only\n";
    else
        EXPECT_TRUE(InspectClean(image, &text)) << text;
}
}  // namespace
