// Files and directories whose records carry an $ATTRIBUTE_LIST: every change of their names and
// attributes (renames to long names and to 8.3 names, letter case only, moves, times, cutting and
// growing, data moving out of its record and back, hard links removed, attributes moved out for a
// longer name) leaves a list that names exactly what the records hold. check-volume compares
// each list with its records, and ntfs-3g must find every name and read every byte. A rename
// whose writes fail one by one leaves a list in step with the old or the new names.
#include "FaultDevice.h"
#include "NamespaceFixture.h"
#include "Ntfs3g.h"

#include <functional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace {
std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

std::vector<unsigned char> Piece(int k, int file)
{
    std::vector<unsigned char> out(4096);
    for (size_t j = 0; j < out.size(); ++j)
        out[j] = static_cast<unsigned char>((k * 7 + file * 31 + static_cast<int>(j)) & 0xFF);
    return out;
}
} // namespace

class AttributeListNames : public NamespaceTest {
protected:
    void* Open(const std::string& path, unsigned int disposition)
    {
        Units u = EnginePath(path);
        return m_volume->CreateFile(u.data(), FILE_ATTRIBUTE_ARCHIVE, disposition, ACCESS_READ | ACCESS_WRITE);
    }
    // Files written in turn, 4 KiB at a time, so that their clusters alternate and their runs
    // need extension records; what each must read back.
    std::vector<std::string> WriteInTurn(const std::vector<std::string>& paths, int pieces)
    {
        std::vector<void*> handles;
        std::vector<std::string> contents(paths.size());
        for (const std::string& p : paths) {
            handles.push_back(Open(p, CREATE_NEW));
            EXPECT_NE(handles.back(), nullptr) << p << " " << LastError();
            if (!handles.back())
                return {};
        }
        for (int k = 0; k < pieces; ++k)
            for (size_t i = 0; i < handles.size(); ++i) {
                std::vector<unsigned char> piece = Piece(k, static_cast<int>(i));
                int done = 0;
                EXPECT_TRUE(m_volume->WriteFile(handles[i], piece.data(), static_cast<int>(piece.size()), &done));
                contents[i].append(piece.begin(), piece.end());
            }
        for (void* h : handles)
            m_volume->CloseFileHandle(h);
        return contents;
    }
    bool Truncate(const std::string& path, long long size)
    {
        void* h = Open(path, OPEN_EXISTING);
        if (!h)
            return false;
        bool ok = m_volume->Truncate(h, size) != 0;
        return m_volume->CloseFileHandle(h) && ok;
    }
    bool Fill(const std::string& path, const std::string& bytes)
    {
        void* h = Open(path, OPEN_EXISTING);
        if (!h)
            return false;
        int done = 0;
        bool ok = m_volume->WriteFile(h, const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), &done) &&
                  done == static_cast<int>(bytes.size());
        return m_volume->CloseFileHandle(h) && ok;
    }
    bool SetTimes(const std::string& path, long long ticks)
    {
        void* h = Open(path, OPEN_EXISTING);
        if (!h)
            return false;
        _FILETIME t{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
        bool ok = m_volume->UpdateFileTime(h, &t, &t) != 0;
        return m_volume->CloseFileHandle(h) && ok;
    }
    std::string Cat(const std::string& path, const std::string& stream = "")
    {
        return Shell("ntfscat " + (stream.empty() ? "" : "-a 0x80 -n " + stream + " ") + m_image + " '" + path +
                     "' 2>&1");
    }
    // How many attributes other than names ntfs-3g finds in the file's base record (the one that
    // holds $STANDARD_INFORMATION).
    size_t BaseAttributesBesideNames(const std::string& path)
    {
        std::istringstream info(Shell("ntfsinfo -F '" + path + "' " + m_image + " 2>&1"));
        std::vector<std::pair<std::string, std::string>> found; // (type, record)
        for (std::string line; std::getline(info, line);) {
            std::istringstream words(line);
            std::string dumping, attribute, type, code, from, mft, record, number;
            if (words >> dumping >> attribute >> type >> code >> from >> mft >> record >> number &&
                dumping == "Dumping" && attribute == "attribute" && from == "from")
                found.emplace_back(type, number);
        }
        std::string base;
        for (const auto& [type, record] : found)
            if (type == "$STANDARD_INFORMATION")
                base = record;
        size_t count = 0;
        for (const auto& [type, record] : found)
            count += record == base && type != "$FILE_NAME";
        return count;
    }
    bool HasList(const std::string& path)
    {
        return Shell("ntfsinfo -F '" + path + "' " + m_image + " 2>&1").find("Dumping attribute $ATTRIBUTE_LIST") !=
               std::string::npos;
    }
    // Through ntfs-3g: a file whose base record is filled with named streams of 600 bytes
    // (their headers stay there, non-resident) and whose list names the rest elsewhere; and a
    // file with three links of 200 characters, some of them kept in extension records.
    bool MakeWithOtherSystem()
    {
        const std::string mnt = m_dir + "/n";
        const std::string l = m_dir + "/n/links/";
        std::string cmd = "mkdir -p " + mnt + " && ntfs-3g " + m_image + " " + mnt + " && : > " + mnt +
                          "/streams && python3 -c \"import os\nfor i in range(12): os.setxattr('" + mnt +
                          "/streams', 'user.s%02d' % i, bytes([65 + i]) * 600)\" && mkdir " + mnt + "/links && echo linked > '" +
                          l + Repeat('a', 200) + "' && ln '" + l + Repeat('a', 200) + "' '" + l + Repeat('b', 200) +
                          "' && ln '" + l + Repeat('a', 200) + "' '" + l + Repeat('c', 200) + "'; r=$?; umount " +
                          mnt + "; " + Ntfs3gEnded(m_image) + "; exit $r";
        return std::system(cmd.c_str()) == 0;
    }
};

TEST_F(AttributeListNames, EveryChangeOfAListedRecordKeepsItsListInStep)
{
    ASSERT_TRUE(Make(64));
    if (!MakeWithOtherSystem())
        GTEST_SKIP() << "ntfs-3g cannot mount here";
    const std::string d99 = Repeat('d', 99), f99 = Repeat('f', 99), d120 = Repeat('e', 120);
    ASSERT_NE(Mount(), nullptr);
    // Two long names fill a directory's record: its index goes to an extension record.
    for (const std::string& d : {d99, d120}) {
        ASSERT_TRUE(Mkdir("/" + d)) << LastError();
        ASSERT_TRUE(Create("/" + d + "/" + f99)) << LastError();
    }
    ASSERT_TRUE(Mkdir("/sub"));
    const std::vector<std::string> frag = {"/a fragmented file", "/frag2.txt", "/frag three", "/frag four",
                                           "/frag five", "/frag six"};
    std::vector<std::string> want = WriteInTurn(frag, 700);
    ASSERT_EQ(want.size(), frag.size());
    ASSERT_TRUE(Unmount());
    for (const std::string& p : {"/" + d99, "/" + d120, frag[0], frag[1], frag[2],
                                 frag[3], frag[4], frag[5], std::string("/streams")})
        ASSERT_TRUE(HasList(p)) << p << " has no attribute list: the test does not test what it says";
    ASSERT_EQ(OracleProblems(), "");
    const size_t streamAttributes = BaseAttributesBesideNames("/streams");

    ASSERT_NE(Mount(), nullptr);
    const std::string long150 = Repeat('L', 150), long100 = Repeat('n', 100);
    std::string filled;
    for (int i = 0; i < 5000; ++i)
        filled += static_cast<char>('a' + i % 23);
    struct Row {
        const char* what;
        std::function<bool()> change;
    } rows[] = {
        {"directory, long name to a name that is its own 8.3 name", [&] { return Rename("/" + d99, "abc"); }},
        {"directory, long name to another long name", [&] { return Rename("/" + d120, Repeat('E', 130)); }},
        {"directory, 8.3 name to a long name", [&] { return Rename("/abc", "a_directory_name_of_some_length"); }},
        {"file, long name to an 8.3 name", [&] { return Rename(frag[0], "a.txt"); }},
        {"file, 8.3 name to a long name", [&] { return Rename(frag[1], long150); }},
        {"file, letter case only", [&] { return Rename(frag[2], "FRAG THREE"); }},
        {"file, moved into another directory", [&] { return Move(frag[3], "/sub"); }},
        {"file, times set", [&] { return SetTimes(frag[4], 126000000000000000LL); }},
        {"file, cut to fewer extents", [&] { return Truncate(frag[4], 1000000); }},
        {"file, grown", [&] { return Truncate(frag[5], 9000000); }},
        {"streams, renamed to 100 units: attributes move out for the names",
         [&] { return Rename("/streams", long100); }},
        {"streams, its data grows out of the record", [&] { return Fill("/" + long100, filled); }},
        {"file, cut to nothing: its data resident again", [&] { return Truncate("/FRAG THREE", 0); }},
        {"links, the name in the base record removed", [&] { return Unlink("/links/" + Repeat('a', 200)); }},
        {"links, a name alone in an extension record removed", [&] { return Unlink("/links/" + Repeat('b', 200)); }},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(row.change()) << row.what << ": " << LastError();
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");

    // What ntfs-3g reads.
    EXPECT_EQ(OracleNames("/a_directory_name_of_some_length"), std::set<std::string>{f99});
    EXPECT_EQ(OracleNames("/" + Repeat('E', 130)), std::set<std::string>{f99});
    EXPECT_EQ(OracleNames("/sub"), std::set<std::string>{"frag four"});
    EXPECT_EQ(OracleNames("/links"), std::set<std::string>{Repeat('c', 200)});
    want[2].clear();
    want[4].resize(1000000);
    want[5].resize(9000000, '\0');
    const std::vector<std::string> now = {"/a.txt", "/" + long150, "/FRAG THREE", "/sub/frag four", frag[4], frag[5]};
    for (size_t i = 0; i < now.size(); ++i)
        EXPECT_TRUE(Cat(now[i]) == want[i]) << now[i] << " reads otherwise through ntfs-3g";
    EXPECT_EQ(Cat("/" + long100, "s07"), std::string(600, 'A' + 7));
    EXPECT_TRUE(Cat("/" + long100) == filled) << "the streams file's data reads otherwise through ntfs-3g";
    EXPECT_LT(BaseAttributesBesideNames("/" + long100), streamAttributes)
        << "no attribute moved out for the longer name";
    EXPECT_EQ(Cat("/links/" + Repeat('c', 200)), "linked\n");
    EXPECT_NE(Shell("ntfsinfo -F '" + frag[4] + "' " + m_image + " 2>&1").find("2000"), std::string::npos)
        << "ntfs-3g does not read the times set";
}

// Every write of renaming a directory with a list fails in turn, once: the rename then took
// place or did not, and either way the list names the names its record holds.
TEST_F(AttributeListNames, EveryFailedWriteOfARenameLeavesTheListInStep)
{
    ASSERT_TRUE(Make(32));
    ASSERT_NE(Mount(), nullptr);
    const std::string d99 = Repeat('d', 99), f99 = Repeat('f', 99);
    ASSERT_TRUE(Mkdir("/" + d99));
    ASSERT_TRUE(Create("/" + d99 + "/" + f99));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(Create("/n" + std::to_string(i)));
    ASSERT_TRUE(Unmount());
    ASSERT_TRUE(HasList("/" + d99));
    const std::string base = m_dir + "/base.img";
    ASSERT_EQ(std::system(("cp --sparse=always " + m_image + " " + base).c_str()), 0);
    const std::string to = "a_new_long_name_for_the_directory";

    FaultDevice* dev = MountFaulty();
    ASSERT_NE(dev, nullptr);
    dev->Arm(FaultDevice::Fault::None);
    ASSERT_TRUE(Rename("/" + d99, to)) << LastError();
    const int writes = static_cast<int>(dev->Seen());
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    EXPECT_EQ(OracleNames("/" + to), std::set<std::string>{f99});
    for (int k = 1; k <= writes; ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes));
        ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + m_image).c_str()), 0);
        dev = MountFaulty();
        ASSERT_NE(dev, nullptr);
        dev->Arm(FaultDevice::Fault::Fail, k, true);
        const bool done = Rename("/" + d99, to);
        dev->Arm(FaultDevice::Fault::None);
        ASSERT_TRUE(Unmount());
        EXPECT_EQ(OracleProblems(), "") << "done " << done;
        EXPECT_EQ(OracleNames("/" + (done ? to : d99)), std::set<std::string>{f99}) << "done " << done;
    }
}
