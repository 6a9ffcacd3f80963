// Symbolic links that other systems keep on NTFS: ntfs-3g's own form (a system file holding
// "IntxLNK\1" and the target in UTF-16) and the reparse points of Windows (symbolic links and
// junctions). What their bytes say, and, end to end, that ls and readlink show them as ntfs-3g
// shows them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "EngineVolume.h"
#include "ForeignLink.h"
#include "NtfsPeer.h"
#include "TestFiles.h"

namespace {

using ForeignLink::ReparseTarget;

// Widens each byte to one little-endian unit and adds no terminator: "ab" becomes 61 00 62 00. It
// does not decode UTF-8, so it is right for ASCII text only.
std::vector<uint8_t> Utf16(const std::string& text)
{
    std::vector<uint8_t> out;
    for (unsigned char c : text) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

// Stores the low byte first, as NTFS does, over bytes that are already there. It never grows the
// vector, so the caller must have sized it to at least at + 2.
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v)
{
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Reparse data of a symbolic link (flags: 1 relative) or, with `junction`, a mount point.
std::vector<uint8_t> Reparse(const std::string& substitute, const std::string& print, bool relative,
                             bool junction = false)
{
    const std::vector<uint8_t> sub = Utf16(substitute), shown = Utf16(print);
    // Bytes between the common 8-byte header and the names: four 16-bit offsets and lengths, and
    // for a symbolic link 4 more bytes of flags.
    const size_t head = junction ? 8 : 12;
    // A mount point's names end in a NUL that their lengths leave out.
    const size_t terminator = junction ? 2 : 0;
    // Filling with zeros supplies the terminators, the reserved field at 6 and the upper flag
    // bytes, none of which is written below. For "a\b" twice as a symbolic link the size is 8 + 12
    // + 6 + 6 = 32.
    std::vector<uint8_t> out(8 + head + sub.size() + terminator + shown.size() + terminator, 0);
    const uint32_t tag = junction ? 0xA0000003u : 0xA000000Cu;
    Put16(out, 0, static_cast<uint16_t>(tag));
    Put16(out, 2, static_cast<uint16_t>(tag >> 16));
    // The stored length leaves out the 8-byte header, so those 32 bytes record 24.
    Put16(out, 4, static_cast<uint16_t>(out.size() - 8));
    Put16(out, 8, 0);
    Put16(out, 10, static_cast<uint16_t>(sub.size()));
    Put16(out, 12, static_cast<uint16_t>(sub.size() + terminator));
    Put16(out, 14, static_cast<uint16_t>(shown.size()));
    // A mount point has no flags: byte 16 is already the first byte of its names.
    if (!junction)
        out[16] = relative ? 1 : 0;
    std::copy(sub.begin(), sub.end(), out.begin() + static_cast<long>(8 + head));
    std::copy(shown.begin(), shown.end(), out.begin() + static_cast<long>(8 + head + sub.size() + terminator));
    return out;
}

// Flattens a parsed target into one string, so that a table row can state kind, root, components
// and text as a single literal. Empty parts are left out: a drive target with root C: and no
// components gives just "drive C:".
std::string Describe(const ReparseTarget& t)
{
    // Indexed by the numeric value of the kind, so this order must follow the enum's. A kind added
    // there needs a name here, or the index runs past the array.
    static const char* kinds[] = {"relative", "drive", "rooted", "volume", "other"};
    std::string out = kinds[static_cast<int>(t.kind)];
    if (!t.root.empty())
        out += " " + t.root;
    for (const std::string& c : t.components)
        out += " [" + c + "]";
    if (!t.text.empty())
        out += " " + t.text;
    return out;
}

TEST(ForeignLinkBytes, ReparsePointsNameTheirTargets)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> data;
        const char* parsed;  // null: no link
    } rows[] = {
        {"relative link", Reparse("..\\a\\b", "..\\a\\b", true), "relative [..] [a] [b]"},
        {"relative link, the print name left empty", Reparse("dir\\file", "", true), "relative [dir] [file]"},
        {"absolute link on a drive", Reparse("\\??\\C:\\Users\\x", "C:\\Users\\x", false), "drive C: [Users] [x]"},
        {"a drive letter in lower case", Reparse("\\??\\d:\\x", "d:\\x", false), "drive D: [x]"},
        {"a drive's root", Reparse("\\??\\C:\\", "C:\\", false, true), "drive C:"},
        {"junction", Reparse("\\??\\C:\\target\\sub", "C:\\target\\sub", false, true), "drive C: [target] [sub]"},
        {"volume by name", Reparse("\\??\\Volume{1234}\\dir\\", "", false, true), "volume Volume{1234} [dir]"},
        {"rooted path", Reparse("\\dir\\file", "\\dir\\file", false), "rooted [dir] [file]"},
        {"network share", Reparse("\\??\\UNC\\server\\share\\x", "\\\\server\\share\\x", false),
         "other //server/share/x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReparseTarget target;
        // Every row of this table must parse. A row that does not ends the test here, before an
        // unfilled target is described.
        ASSERT_TRUE(ForeignLink::ParseReparse(row.data.data(), row.data.size(), target));
        EXPECT_EQ(Describe(target), row.parsed);
    }

    // What is no link, or whose lengths do not hold together, is refused.
    std::vector<uint8_t> good = Reparse("a\\b", "a\\b", true);
    // Works on a copy, so each row below differs from the valid buffer in one byte and no change
    // carries over to the next row.
    auto changed = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> data = good;
        data[at] = value;
        return data;
    };
    // The valid buffer has 32 bytes, a data length of 24 and a substitute name of 6. The rows
    // claim 240 bytes of data, or a name of 127, 5 or 0 bytes; the cut one keeps 10 bytes while
    // its header still promises 24.
    struct Bad {
        const char* what;
        std::vector<uint8_t> data;
    } bad[] = {
        {"another tag (deduplication)", changed(0, 0x13)},
        {"data length past the buffer", changed(4, 0xF0)},
        {"substitute name past the data", changed(10, 0x7F)},
        {"odd name length", changed(10, 5)},
        {"empty substitute name", changed(10, 0)},
        {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
        {"nothing", {}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        ReparseTarget target;
        // For the empty row data() may be null, so the parser must refuse a size of 0 without
        // reading.
        EXPECT_FALSE(ForeignLink::ParseReparse(b.data.data(), b.data.size(), target));
    }
}

TEST(ForeignLinkBytes, InterixLinksHoldAUtf16Target)
{
    // Lays the units directly after the magic, with no length field and no terminator: the
    // target's length follows from the size of the content alone.
    auto interix = [](const std::string& magic, const std::string& target) {
        std::vector<uint8_t> out(magic.begin(), magic.end());
        std::vector<uint8_t> units = Utf16(target);
        out.insert(out.end(), units.begin(), units.end());
        return out;
    };
    // The length is given because the other magic below ends in a NUL. Built without it, that
    // string would stop at 7 bytes, and the row would test an odd size instead of a wrong magic.
    const std::string magic("IntxLNK\1", 8);
    struct Row {
        const char* what;
        std::vector<uint8_t> content;
        const char* target;  // null: no link
    } rows[] = {
        {"relative target", interix(magic, "../some/dir/x"), "../some/dir/x"},
        {"absolute target", interix(magic, "/abs/path"), "/abs/path"},
        {"eight units", interix(magic, "target-8"), "target-8"},
        {"no target", interix(magic, ""), nullptr},
        {"another magic (a device of Interix)", interix(std::string("IntxCHR\0", 8), "x"), nullptr},
        {"odd size", [&] { auto c = interix(magic, "ab"); c.push_back('c'); return c; }(), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string target;
        // The result alone decides whether this is a link; the text is compared only for rows that
        // expect one.
        const bool link = ForeignLink::ParseInterix(row.content.data(), row.content.size(), target);
        EXPECT_EQ(link, row.target != nullptr);
        if (row.target != nullptr) {
            EXPECT_EQ(target, row.target);
        }
    }
    // A target of UTF-16 beyond ASCII comes out in UTF-8.
    std::vector<uint8_t> accented = interix(magic, "");
    // The units are appended by hand because Utf16 would widen the UTF-8 bytes one by one. They
    // are stored as E9 00 2F 00 2D 4E and must come out as two, one and three bytes of UTF-8.
    for (uint16_t unit : {0x00E9u, 0x002Fu, 0x4E2Du})
        accented.insert(accented.end(), {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
    std::string target;
    ASSERT_TRUE(ForeignLink::ParseInterix(accented.data(), accented.size(), target));
    EXPECT_EQ(target, "\xC3\xA9/\xE4\xB8\xAD");
}

class ForeignLinks : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so a machine without FUSE or ntfs-3g
    // reports a skip and not a failure.
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
        if (std::system("command -v ntfs-3g >/dev/null") != 0)
            GTEST_SKIP() << "no ntfs-3g to make the links";
    }
    // "name -> target" lines as a shell loop prints them for every entry of the root.
    static std::map<std::string, std::string> Lines(const std::string& text, const std::string& mount)
    {
        // A map makes the comparison independent of the order in which each side lists its
        // entries.
        std::map<std::string, std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t arrow = line.find(" -> ");
            // Drops the "name: size" complaints of the loop, so a caller must search the raw text
            // for those itself.
            if (arrow == std::string::npos)
                continue;
            // With the mount at /w/ntfs-3g, a target /w/ntfs-3g/target/file becomes
            // MOUNT/target/file. The slash in the comparison keeps a sibling such as /w/ntfs-3g2
            // from matching.
            std::string target = line.substr(arrow + 4);
            // Both show a place on the volume through their own mount point.
            if (target.compare(0, mount.size() + 1, mount + "/") == 0 || target == mount)
                target = "MOUNT" + target.substr(mount.size());
            out[line.substr(0, arrow)] = target;
        }
        return out;
    }
    // Built anew for each test and before SetUp runs, so the image is made in the test body, after
    // the skips.
    EngineVolume volume{kEngineKinds[3]};
};

TEST_F(ForeignLinks, ShowAsNtfs3gShowsThem)
{
    ASSERT_TRUE(volume.Make());
    // ntfs-3g makes its own links with ln -s, and Windows' reparse points through its attribute.
    struct Point {
        const char* name;
        bool directory;
        std::vector<uint8_t> data;
    };
    // Junctions and volume mount points sit on directories, symbolic links here on files. The
    // print name of rel-dots differs from its substitute name, so a mix-up of the two can show.
    const Point points[] = {
        {"rel", false, Reparse("target\\file", "target\\file", true)},
        {"rel-case", false, Reparse("TARGET\\FILE", "TARGET\\FILE", true)},
        {"rel-dots", false, Reparse(".\\target\\..\\target\\file", "x", true)},
        {"abs-here", false, Reparse("\\??\\C:\\target\\file", "C:\\target\\file", false)},
        {"abs-elsewhere", false, Reparse("\\??\\D:\\Users\\x", "D:\\Users\\x", false)},
        {"junction", true, Reparse("\\??\\C:\\TARGET", "C:\\TARGET", false, true)},
        {"volume", true, Reparse("\\??\\Volume{12345678-1234-1234-1234-123456789abc}\\", "", false, true)},
        {"dangling", false, Reparse("nothere\\x", "nothere\\x", true)},
    };
    std::string script = "mkdir target; echo in > target/file; ln -s target-8 interix; "
                         "ln -s ../some/dir/x interix-up; ln -s /abs/path interix-abs; ln -s target/file interix-in\n";
    // Reparse data is attached to an existing entry, so each one is first made empty under its
    // final name.
    for (const Point& p : points)
        script += std::string(p.directory ? "mkdir " : "touch ") + p.name + "\n";
    std::string peer;
    ASSERT_TRUE(NtfsPeer::Run(volume.Work(), volume.Image(), script, peer)) << peer;
    {
        // A mount made by the test itself, because the reparse data is binary and goes in through
        // setxattr rather than through a shell script.
        const std::string set = volume.Work() + "/set";
        ASSERT_EQ(mkdir(set.c_str(), 0755), 0);
        ASSERT_EQ(std::system(("ntfs-3g '" + volume.Image() + "' '" + set + "'").c_str()), 0);
        // A failure is only noted here, not asserted: returning from the loop would leave the
        // volume mounted.
        for (const Point& p : points)
            EXPECT_EQ(setxattr((set + "/" + p.name).c_str(), "system.ntfs_reparse_data", p.data.data(), p.data.size(), 0),
                      0)
                << p.name << ": " << strerror(errno);
        // The unmount can return while the ntfs-3g process is still finishing, and the next steps
        // open the same image, so its end is part of the condition.
        ASSERT_EQ(std::system(("fusermount -u '" + set + "' && " + Ntfs3gEnded(volume.Image())).c_str()), 0);
    }
    // Each link with its target; a link's size is its target's length.
    const std::string list = "export LC_ALL=C; for f in *; do [ -L \"$f\" ] || continue; t=$(readlink \"$f\"); "
                             "echo \"$f -> $t\"; [ \"$(stat -c %s \"$f\")\" = \"${#t}\" ] || echo \"$f: size\"; done";
    ASSERT_TRUE(NtfsPeer::Run(volume.Work(), volume.Image(), list, peer)) << peer;
    const std::string point = volume.Work() + "/ntfs-3g";
    std::map<std::string, std::string> expected = Lines(peer, point);
    // Four links made with ln -s and the eight reparse points. Without this count, links missing
    // on both sides would compare as equal.
    ASSERT_EQ(expected.size(), 12u) << peer;
    ASSERT_EQ(peer.find("size"), std::string::npos) << peer;
    // ntfs-3g shows "unsupported reparse tag" for a relative target it cannot find; a link
    // whose target is not there is still a link to it.
    expected["dangling"] = "nothere/x";

    ASSERT_TRUE(volume.Mount(/*readOnly=*/true));
    // The loop's * needs the volume as current directory, while the output goes to the work
    // directory, since the mount is read-only.
    ASSERT_EQ(std::system(("cd '" + volume.P("") + "' && (" + list + ") > '" + volume.Work() + "/ours'").c_str()), 0);
    const std::string ours = ReadAll(volume.Work() + "/ours").value_or("");
    // Cuts the trailing slash of the root's path, because Lines adds its own.
    const std::string root = volume.P("").substr(0, volume.P("").size() - 1);
    EXPECT_EQ(Lines(ours, root), expected) << "ntfs-3g:\n" << peer << "ours:\n" << ours;
    EXPECT_EQ(ours.find("size"), std::string::npos) << ours;
    // A listing tells them links, and the links lead where they point.
    std::map<std::string, unsigned char> types;
    // If the directory cannot be opened the map stays empty; a lookup then gives 0, which is
    // DT_UNKNOWN, and the checks below fail.
    if (DIR* dir = opendir(volume.P("").c_str())) {
        while (dirent* e = readdir(dir))
            types[e->d_name] = e->d_type;
        closedir(dir);
    }
    // The last two were made as directories, yet must be listed as links.
    for (const char* name : {"interix", "rel", "junction", "volume"})
        EXPECT_EQ(types[name], DT_LNK) << name;
    EXPECT_EQ(types["target"], DT_DIR);
    // Opening follows the link, so these reads prove that the shown target resolves through the
    // mount, also from an absolute C: path and across a junction spelled in upper case.
    EXPECT_EQ(ReadAll(volume.P("interix-in")).value_or(""), "in\n");
    EXPECT_EQ(ReadAll(volume.P("rel")).value_or(""), "in\n");
    EXPECT_EQ(ReadAll(volume.P("abs-here")).value_or(""), "in\n");
    EXPECT_EQ(ReadAll(volume.P("junction/file")).value_or(""), "in\n");
    ASSERT_TRUE(volume.Close());
}

} // namespace
