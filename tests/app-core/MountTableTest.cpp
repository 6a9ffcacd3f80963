/*
 * These tests pin down how mount table text becomes entries and how the product's own mount is
 * picked out of them. The first feeds raw mountinfo text to the parser and checks the decoded
 * fields. The second derives a mount point from a block device name, turns it back into the name,
 * and then matches hand-built entries against it. The last maps the mount service's messages to a
 * cause for a read-only mount. Each works on strings and structs built in the test, so no real
 * device or mount is needed.
 */
#include <sys/sysmacros.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "AppCoreTestSupport.h"
#include "MountTable.h"
#include "ProductMount.h"
#include "ReadOnlyNote.h"

// Six lines go in and four entries come out, in their order of appearance, so the indexes below
// count the accepted lines.
TEST(MountTable, FieldsAreExactAndUnescaped)
{
    // The lines vary what the format leaves open. The optional fields before the lone dash may be
    // present (shared:1), doubled (master:2 propagate_from:1) or absent. Octal escapes stand for
    // characters that would break the columns: \040 is a space and \134 a backslash. Two spaces
    // after tmpfs mean an empty source, so splitting on runs of blanks would shift rw,size=10k
    // into the source field.
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        "40 22 7:3 / /media/my\\040disk\\134x ro,nosuid master:2 propagate_from:1 - fuseblk /dev/loop3 ro,user_id=0\n"
        "41 22 0:52 /sub /bind rw - tmpfs  rw,size=10k\n"
        "42 22 0:53 / /media/tarnwell/vexorin_ntfs_loop3_ rw - fuse.NTFS /dev/loop3 rw,user_id=0,group_id=0\n"
        "garbage line\n"
        "43 22 x:y / /bad rw - ext4 /dev/sdz rw\n";
    auto entries = platform::ParseMountInfo(text);
    // The line without fields and the one whose device number is x:y are dropped, and parsing goes
    // on past a bad line.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].device, makedev(8, 1));
    EXPECT_EQ(entries[1].mountPoint, "/media/my disk\\x");
    EXPECT_EQ(entries[1].fsType, "fuseblk");
    EXPECT_EQ(entries[1].source, "/dev/loop3");
    EXPECT_TRUE(platform::IsReadOnlyMount(entries[1]));
    EXPECT_EQ(entries[2].root, "/sub");
    EXPECT_EQ(entries[2].source, "");
    EXPECT_EQ(entries[2].superOptions, "rw,size=10k");
    EXPECT_EQ(entries[3].parentId, 22);
    EXPECT_FALSE(platform::IsReadOnlyMount(entries[3]));
}

TEST(ProductMount, NamesPointsAndTheMountedTest)
{
    ScratchDir base("tw-base with space");
    // The base is given with a trailing slash, while the expected paths hold a single one, so the
    // slash must not be doubled. The expected layout is base, user id, then the folder for the
    // device.
    ScopedEnv env("TARNWELL_MOUNT_BASE", base.path() + "/");
    const std::string mine = base.path() + "/" + std::to_string(getuid());
    // A refused name could change the path or read as an option: one climbs out with "..", one
    // starts with a dash, one holds a space. The last has 33 characters and is refused for its
    // length.
    struct Row {
        const char* name;
        bool wellFormed;
    } rows[] = {{"sdb1", true},   {"loop3", true},  {"nvme0n1p2", true}, {"", false},
                {"../sda", false}, {"-sda", false}, {"sd b", false},     {"a23456789012345678901234567890123", false}};
    for (const Row& row : rows) {
        EXPECT_EQ(platform::IsWellFormedBlockName(row.name), row.wellFormed) << row.name;
        std::string point = platform::ProductMountPoint(row.name);
        EXPECT_EQ(point.empty(), !row.wellFormed);
        if (row.wellFormed) {
            EXPECT_EQ(point, mine + "/vexorin_ntfs_" + row.name + "_");
            // Name to point and point to name must be inverses for the calling user. With another
            // user id the same device gets another folder, and this user's point yields no name
            // there.
            EXPECT_EQ(platform::ProductMountName(point), row.name);
            EXPECT_EQ(platform::ProductMountPoint(row.name, 4242), base.path() + "/4242/vexorin_ntfs_" + row.name + "_");
            EXPECT_EQ(platform::ProductMountName(point, 4242), "");
        }
    }
    // A path below a mount point and a path that lacks the user's folder both yield an empty name,
    // so the whole path has to match, not a part of it.
    EXPECT_EQ(platform::ProductMountName(mine + "/vexorin_ntfs_sdb1_/x"), "");
    EXPECT_EQ(platform::ProductMountName(base.path() + "/vexorin_ntfs_sdb1_"), "");

    // Decided from the table alone: the mount point is never looked at (it does not even exist
    // here), so a mount whose server stopped answering holds up nobody who asks.
    std::string point = platform::ProductMountPoint("sdb1");
    // The per-mount options and the file system's super options are separate parameters because
    // either can say "ro" by itself. Options default to read-write, so most rows need to spell out
    // just the super options.
    auto entry = [&](std::string mountPoint, std::string type, std::string source, std::string super,
                     std::string options = "rw,nosuid,nodev") {
        platform::MountEntry e;
        e.mountPoint = std::move(mountPoint);
        e.fsType = std::move(type);
        e.source = std::move(source);
        e.superOptions = std::move(super);
        e.options = std::move(options);
        e.root = "/";
        return e;
    };
    // Read-write or read-only, it is the product's mount; read-only is a fact of its own.
    enum Found { None, ReadWrite, ReadOnly };
    // Each None row spoils one property of a good mount: the point, the type, the source, the
    // user_id or the owner's folder. /dev/sdb11 begins with /dev/sdb1, so the source must be
    // compared whole. Of the ReadOnly rows, the first has "ro" in the mount options, the second in
    // the super options and the third in both.
    struct Case {
        platform::MountEntry mount;
        Found found;
    } cases[] = {
        {entry(point, "fuse.NTFS", "/dev/sdb1", "rw,user_id=0,group_id=0"), ReadWrite},
        {entry(point, "fuse.eFAT", "/dev/sdb1", "rw,user_id=0"), ReadWrite},
        {entry(point + "x", "fuse.NTFS", "/dev/sdb1", "rw,user_id=0"), None},
        {entry(point, "tmpfs", "/dev/sdb1", "rw,user_id=0"), None},
        {entry(point, "fuse.NTFS", "/dev/sdb11", "rw,user_id=0"), None},
        {entry(point, "fuse.NTFS", "/dev/sdb1", "rw,user_id=1000"), None},
        {entry(point, "fuse.NTFS", "/dev/sdb1", "rw,user_id=0", "ro,nosuid,nodev"), ReadOnly},
        {entry(point, "fuse.NTFS", "/dev/sdb1", "ro,user_id=0"), ReadOnly},
        {entry(point, "fuse.FAT", "/dev/sdb1", "ro,user_id=0,group_id=0", "ro,nosuid,nodev"), ReadOnly},
        {entry(platform::ProductMountPoint("sdb1", getuid() + 1), "fuse.NTFS", "/dev/sdb1", "rw,user_id=0"), None},
    };
    for (const Case& c : cases) {
        const std::optional<platform::ProductMount> found = platform::FindProductMount("sdb1", {c.mount});
        // The optional and its flag are folded into one value, so a missing mount and a wrong
        // read-only flag fail the same comparison.
        EXPECT_EQ(found ? (found->readOnly ? ReadOnly : ReadWrite) : None, c.found)
            << c.mount.mountPoint << " " << c.mount.fsType << " " << c.mount.options << " " << c.mount.superOptions;
        if (found) {
            EXPECT_EQ(found->entry.mountPoint, point);
        }
    }
}

// Why a mount is read-only, from the mount service's words on standard error.
TEST(ReadOnlyNote, TheCauseTheMountServiceNames)
{
    using Cause = platform::ReadOnlyCause;
    // The text after the cause is cut short, so recognition must rest on the wording of the cause.
    // Write protection has two wordings, one of them without "because". A reason not known here
    // and an empty message both give Unknown rather than a guess.
    const struct {
        const char* message;
        Cause cause;
    } cases[] = {
        {"stelvane: /dev/sdb1 is mounted read-only because Windows is hibernated on it. To write to it, ...\n",
         Cause::WindowsNotShutDown},
        {"stelvane: /dev/sdb1 is mounted read-only because its $LogFile is not clean. To write ...\n",
         Cause::WindowsNotShutDown},
        {"stelvane: /dev/sdb1 is mounted read-only because it is marked dirty. To write ...\n", Cause::NeedsCheck},
        {"stelvane: /dev/sdb1 is mounted read-only because the device does not take writes. To ...\n",
         Cause::WriteProtected},
        {"stelvane: /dev/loop3 is write-protected: it is mounted read-only. To write to it, ...\n",
         Cause::WriteProtected},
        {"stelvane: /dev/sdb1 is mounted read-only because of something new. To write ...\n", Cause::Unknown},
        {"", Cause::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::ReadOnlyCauseFromServiceMessage(c.message), c.cause) << c.message;
}
