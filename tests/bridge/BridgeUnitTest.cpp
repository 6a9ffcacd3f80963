// Bridge answers that need no mount: owner, statistics, path conversion and path helpers.
#include <gtest/gtest.h>

#include <pwd.h>

#include <string>
#include <vector>

#include "BridgePath.h"
#include "CFuseObject.h"
#include "EnginePath.h"
#include "MemoryVolume.h"

TEST(Owner, SudoIdsElseLoginAccountElseRoot)
{
    const passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    struct Row { const char* login; const char* uid; const char* gid; uid_t wantUid; gid_t wantGid; };
    const Row rows[] = {
        // The user the mount is made for wins over a login the starting process inherited.
        {"root", "4242", "4242", 4242, 4242},
        {"root", "12x", "1", root->pw_uid, root->pw_gid},
        {"root", nullptr, nullptr, root->pw_uid, root->pw_gid},
        {nullptr, "1000", "1001", 1000, 1001},
        {"no-such-account-here", "1002", "1003", 1002, 1003},
        {nullptr, "12x", "1", 0, 0},
        {nullptr, "1000", nullptr, 0, 0},
        {nullptr, "", "", 0, 0},
        {nullptr, nullptr, nullptr, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.login ? r.login : "(none)");
        uid_t uid = 7;
        gid_t gid = 7;
        CFuseObject::ResolveOwner(r.login, r.uid, r.gid, uid, gid);
        EXPECT_EQ(uid, r.wantUid);
        EXPECT_EQ(gid, r.wantGid);
    }
}

TEST(Statfs, BlockSizeAndFreeBlocks)
{
    // A volume that keeps no count of files of its own has room for one a cluster.
    struct Row {
        unsigned int cluster; long long sectors; unsigned long long used;
        unsigned long bsize; unsigned long long blocks, bfree, bavail, files, ffree;
    };
    const Row rows[] = {
        {4096, 1 << 20, 100, 4096, 131072, 131072 - 100, 131072 - 100 - 1024, 131072, 131072 - 100},
        {65536, 1 << 20, 10, 65536, 8192, 8182, 7158, 8192, 8182},
        {262144, 1 << 20, 10, 131072, 4096, 4076, 3052, 2048, 2038},
        {4096, 8192, 0, 4096, 1024, 1024, 0, 1024, 1024},
        {4096, 8192, 2000, 4096, 1024, 0, 0, 1024, 0},
    };
    CFuseObject& bridge = CFuseObject::Instance();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cluster);
        MemoryVolume volume(r.cluster);
        volume.SetUsedClusters(r.used);
        bridge.SetVolume(&volume);
        CFuseObject::m_s_sectorSize = 512;
        CFuseObject::m_s_totalSectors = r.sectors;
        struct statvfs st;
        ASSERT_EQ(CFuseObject::FuseStatfs("/", &st), 0);
        EXPECT_EQ(st.f_bsize, r.bsize);
        EXPECT_EQ(st.f_frsize, r.bsize);
        EXPECT_EQ(st.f_blocks, r.blocks);
        EXPECT_EQ(st.f_bfree, r.bfree);
        EXPECT_EQ(st.f_bavail, r.bavail);
        EXPECT_EQ(st.f_files, r.files);
        EXPECT_EQ(st.f_ffree, r.ffree);
        EXPECT_EQ(st.f_favail, r.ffree);
    }
    bridge.SetVolume(nullptr);
}

TEST(EnginePathConversion, RefusesWhatHasNoEngineForm)
{
    // `count` names of `length` copies of `unit`, each after a "/".
    auto names = [](int count, const std::string& unit, int length) {
        std::string path;
        for (int i = 0; i < count; ++i) {
            path += "/";
            for (int j = 0; j < length; ++j)
                path += unit;
        }
        return path;
    };
    const std::string cjk = "\xE6\xB7\xB1";  // one unit, three bytes
    struct Row { std::string path; int result; size_t units; };
    const Row rows[] = {
        {"/plain/name.txt", 0, 15},
        {"/a:b", 0, 4},
        {"relative", -EINVAL, 0},
        // The separator's own unit, and the engines' listing pattern, name no entry.
        {"/a\xEF\x80\xA2" "b", -EINVAL, 0},
        {"/d/\xEF\x80\xA1", -EINVAL, 0},
        {"/\xEF\x80\xA1/x", -EINVAL, 0},
        {"/d/*", 0, 4},
        {"/d/a\xEF\x80\xA1", 0, 5},
        // A name holds 255 units, whatever the bytes; a path as many as the kernel hands over.
        {names(1, "x", 255), 0, 256},
        {names(1, "x", 256), -ENAMETOOLONG, 0},
        {names(1, cjk, 255), 0, 256},
        {names(1, cjk, 256), -ENAMETOOLONG, 0},
        {names(4, "x", 200) + names(1, "x", 256), -ENAMETOOLONG, 0},
        {names(19, "x", 214), 0, 4085},
        {names(15, cjk, 85), 0, 1290},
        // Longer paths come below a deep working folder, up to the longest the volumes name.
        {names(127, "x", 255) + names(1, "x", 254), 0, 32767},
        {names(128, "x", 255), -ENAMETOOLONG, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path.substr(0, 20) + " (" + std::to_string(r.path.size()) + " bytes)");
        EnginePath out;
        EXPECT_EQ(MakeEnginePath(r.path.c_str(), out), r.result);
        if (r.result == 0) {
            EXPECT_EQ(out.units.size(), r.units + 1);
            EXPECT_EQ(out.units.back(), 0);
        } else {
            EXPECT_EQ(out.units, std::vector<unsigned short>{0}) << "a partial result";
        }
    }
    EnginePath pattern;
    ASSERT_EQ(MakeListingPattern("/", pattern), 0);
    EXPECT_EQ(pattern.units[0], 0xF022);
    EXPECT_EQ(pattern.units[1], '*');
    EXPECT_EQ(pattern.units[2], 0);
    ASSERT_EQ(MakeListingPattern("/d", pattern), 0);
    EXPECT_EQ(pattern.units[2], 0xF022);
    EXPECT_EQ(pattern.units[3], '*');
}

TEST(BridgePaths, ParentsNamesAndPrefixes)
{
    EXPECT_EQ(BridgePath::ParentOf("/a"), "/");
    EXPECT_EQ(BridgePath::ParentOf("/a/b/c"), "/a/b");
    EXPECT_EQ(BridgePath::LastName("/a/b/c"), "c");
    struct Row { const char* path; const char* top; bool below; };
    const Row rows[] = {
        {"/a", "/a", true}, {"/a/b", "/a", true}, {"/ab", "/a", false}, {"/b/a", "/a", false}, {"/x", "/", true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(BridgePath::IsSameOrBelow(r.path, r.top), r.below) << r.path << " " << r.top;
    EXPECT_EQ(BridgePath::Rebase("/a/b/c", "/a/b", "/x"), "/x/c");
}
