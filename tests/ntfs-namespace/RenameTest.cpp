// Renames are all or nothing: a longer name finds room in a full record, names of 255 units
// come and go, and a rename whose writes fail anywhere leaves the file under its old names
// (and says so) or under its new ones, with every other name where it was.
#include "FaultDevice.h"
#include "NamespaceFixture.h"

#include <set>

namespace {
std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

std::vector<unsigned char> Pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return out;
}
} // namespace

class RenameTest : public NamespaceTest {
protected:
    bool Write(const std::string& path, const std::vector<unsigned char>& data)
    {
        Units u = EnginePath(path);
        void* h = m_volume->CreateFile(u.data(), FILE_ATTRIBUTE_ARCHIVE, CREATE_NEW, ACCESS_READ | ACCESS_WRITE);
        if (!h)
            return false;
        int done = 0;
        bool ok = data.empty() ||
                  (m_volume->WriteFile(h, const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                       &done) &&
                   done == static_cast<int>(data.size()));
        return m_volume->CloseFileHandle(h) && ok;
    }
    std::string Cat(const std::string& path) { return Shell("ntfscat " + m_image + " '" + path + "' 2>/dev/null"); }
};

// A record whose free space the new names would overrun: resident data moves into clusters,
// or a directory's root entries into a block, first; the file keeps its bytes and the
// directory its names.
TEST_F(RenameTest, LongerNamesFindRoomInAFullRecord)
{
    ASSERT_TRUE(Make(32));
    ASSERT_NE(Mount(), nullptr);
    ASSERT_TRUE(Mkdir("/d"));
    struct Row {
        const char* what;
        size_t bytes;   // resident data of a file
        int entries;    // or, for a directory, names that are their own 8.3 names, in its root
        int newLength;  // units of the new name
    } rows[] = {
        {"8.3 name, 600 bytes, to 150 units", 600, 0, 150},
        {"8.3 name, 700 bytes, to 255 units", 700, 0, 255},
        {"8.3 name, 300 bytes, to 255 units", 300, 0, 255},
        {"empty file to 255 units", 0, 0, 255},
        {"directory whose root fills its record, to 200 units", 0, 6, 200},
    };
    auto to = [&](int i, const Row& row) { return std::to_string(i) + Repeat('n', row.newLength - 1); };
    auto inner = [&](int k) { return "e" + std::to_string(1000000 + k); };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string from = "/d/f" + std::to_string(i) + ".txt";
        if (row.entries) {
            ASSERT_TRUE(Mkdir(from));
            for (int k = 0; k < row.entries; ++k)
                ASSERT_TRUE(Create(from + "/" + inner(k))) << LastError();
        } else {
            ASSERT_TRUE(Write(from, Pattern(row.bytes, static_cast<unsigned>(i))));
        }
        ASSERT_TRUE(Rename(from, to(i, row))) << LastError();
        EXPECT_EQ(Stat(from), 2u);
        EXPECT_EQ(Stat("/d/" + to(i, row)), 0u);
        ++i;
    }
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    i = 0;
    for (const Row& row : rows) {
        if (row.entries) {
            std::set<std::string> want;
            for (int k = 0; k < row.entries; ++k)
                want.insert(inner(k));
            EXPECT_EQ(OracleNames("/d/" + to(i, row)), want) << row.what;
        } else {
            std::vector<unsigned char> want = Pattern(row.bytes, static_cast<unsigned>(i));
            EXPECT_EQ(Cat("/d/" + to(i, row)), std::string(want.begin(), want.end())) << row.what;
        }
        ++i;
    }
}

// 255 units is what a $FILE_NAME holds: files and directories take such names, also with
// data and 8.3 names beside them; 256 units are too long (206).
TEST_F(RenameTest, NamesOf255UnitsComeAndGo)
{
    ASSERT_TRUE(Make(32));
    ASSERT_NE(Mount(), nullptr);
    const std::string file = Repeat('a', 255), dir = Repeat('b', 254) + ".", renamed = Repeat('c', 251) + ".txt";
    const std::string tooLong = Repeat('z', 256);
    // A record left with less room than a non-resident header asks for beside its names.
    ASSERT_TRUE(Write("/" + Repeat('f', 250), Pattern(3000, 3))) << LastError();
    ASSERT_TRUE(Write("/" + file, Pattern(3000, 1))) << LastError();
    ASSERT_TRUE(Mkdir("/" + Repeat('b', 255))) << LastError();
    ASSERT_TRUE(Create("/" + Repeat('b', 255) + "/" + Repeat('d', 255))) << LastError();
    ASSERT_TRUE(Write("/short.txt", Pattern(500, 2)));
    ASSERT_TRUE(Rename("/short.txt", renamed)) << LastError();
    for (const std::string& bad : {"/" + tooLong}) {
        EXPECT_FALSE(Create(bad));
        EXPECT_EQ(LastError(), 206u);
        EXPECT_FALSE(Mkdir(bad));
        EXPECT_EQ(LastError(), 206u);
    }
    EXPECT_FALSE(Rename("/" + file, tooLong));
    EXPECT_EQ(LastError(), 206u);
    _FIND_FILE_DATA d{};
    ASSERT_EQ(Stat("/" + renamed, &d), 0u);
    EXPECT_EQ(Narrow(d.cFileName), renamed);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    std::vector<unsigned char> want = Pattern(3000, 1);
    EXPECT_EQ(Cat("/" + file), std::string(want.begin(), want.end()));
    std::set<std::string> inner = OracleNames("/" + Repeat('b', 255));
    EXPECT_EQ(inner, (std::set<std::string>{Repeat('d', 255)}));
}

// Every write of a rename fails in turn: the volume then holds the old names and the call
// failed, or the new names and the call succeeded; never both names, never neither, and no
// other name moves. The engine's own listing agrees before the unmount.
TEST_F(RenameTest, EveryFailedWriteLeavesTheOldOrTheNewName)
{
    const std::string longPrefix = "a rather long file name number ";
    auto longName = [&](int i) { return longPrefix + std::to_string(i) + Repeat('x', 90); };
    ASSERT_TRUE(Make(32));
    ASSERT_NE(Mount(), nullptr);
    ASSERT_TRUE(Mkdir("/d"));
    // Enough long names for a few full blocks, short names that sort among them, and a file
    // whose record the longer name would overrun.
    for (int i = 0; i < 110; ++i)
        ASSERT_TRUE(Create("/d/" + longName(i))) << i << " " << LastError();
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(Create("/d/f" + std::to_string(i))) << LastError();
    ASSERT_TRUE(Write("/d/full.txt", Pattern(650, 3)));
    ASSERT_TRUE(Unmount());
    const std::string base = m_dir + "/base.img";
    ASSERT_EQ(std::system(("cp --sparse=always " + m_image + " " + base).c_str()), 0);
    const std::set<std::string> before = OracleNames("/d");

    struct Row {
        const char* what;
        std::string from, to;
    } rows[] = {
        {"a short name to a long one with an 8.3 partner", "f3", longPrefix + "5" + Repeat('y', 120)},
        {"a long name to another long one", longName(40), longPrefix + "77" + Repeat('z', 130)},
        {"a long name to a short one", longName(60), "s60"},
        {"letter case only, with an 8.3 partner", longName(20), "A RATHER long file name number 20" + Repeat('x', 90)},
        {"into a record without room", "full.txt", Repeat('w', 250)},
    };
    for (const Row& row : rows) {
        std::set<std::string> expected = before;
        expected.erase(row.from);
        expected.insert(row.to);
        ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + m_image).c_str()), 0);
        FaultDevice* dev = MountFaulty();
        ASSERT_NE(dev, nullptr);
        dev->Arm(FaultDevice::Fault::None);
        ASSERT_TRUE(Rename("/d/" + row.from, row.to)) << row.what << " " << LastError();
        const int writes = static_cast<int>(dev->Seen());
        ASSERT_TRUE(Unmount());
        EXPECT_EQ(OracleNames("/d"), expected) << row.what;
        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE(std::string(row.what) + ", write " + std::to_string(k) + " of " + std::to_string(writes));
            ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + m_image).c_str()), 0);
            dev = MountFaulty();
            ASSERT_NE(dev, nullptr);
            dev->Arm(FaultDevice::Fault::Fail, k, true);
            const bool done = Rename("/d/" + row.from, row.to);
            dev->Arm(FaultDevice::Fault::None);
            std::vector<std::string> listed = List("/d");
            EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), done ? expected : before);
            Unmount();
            std::string quick = Shell("ntfsls -R -a -l -p / " + m_image + " 2>&1 >/dev/null; ntfsresize -i -f -P " +
                                      m_image + " >/dev/null 2>&1 || echo ntfsresize failed");
            EXPECT_EQ(quick, "");
            // Names too many (+) or missing (-), as ntfs-3g lists them.
            const std::set<std::string> got = OracleNames("/d"), want = done ? expected : before;
            std::string diff;
            for (const std::string& n : got)
                if (!want.count(n))
                    diff += " +" + n;
            for (const std::string& n : want)
                if (!got.count(n))
                    diff += " -" + n;
            EXPECT_EQ(diff, "") << "done " << done;
        }
    }
}
