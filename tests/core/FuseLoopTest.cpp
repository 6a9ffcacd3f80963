// The FUSE loop's options as libfuse and the kernel take them, without an engine.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "CFuseObject.h"
#include "TestSupport.h"

namespace {

// Fields of the mount table line whose mount point is `path`; empty when there is none.
std::vector<std::string> MountEntry(const std::string& path)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::vector<std::string> entry;
        for (std::string f; fields >> f;)
            entry.push_back(f);
        if (entry.size() >= 4 && entry[1] == path)
            return entry;
    }
    return {};
}

TEST(FuseLoop, MountsWithTheLinuxOptions)
{
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse";
    TempDir dir;
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        std::string mountPoint = dir.File(readOnly ? "ro" : "rw");
        ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // libfuse detaches the server into the background; this child ends with 0 then.
            static char program[] = "stelvane";
            static char* argv[] = {program, nullptr};
            CFuseObject::Instance().SetArguments(1, argv);
            _exit(CFuseObject::Instance().FuseLoop(mountPoint.c_str(), "Label,allow_root", "NTFS", readOnly ? 1 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        struct Unmount {
            std::string path;
            ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
        } unmount{mountPoint};
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        std::vector<std::string> entry = MountEntry(mountPoint);
        ASSERT_EQ(entry.size(), 6u);
        EXPECT_EQ(entry[2], "fuse.NTFS");
        std::string options = "," + entry[3] + ",";
        EXPECT_EQ(options.find(readOnly ? ",ro," : ",rw,") != std::string::npos, true) << entry[3];
        EXPECT_NE(options.find(",allow_other,"), std::string::npos) << entry[3];
        EXPECT_NE(options.find(",default_permissions,"), std::string::npos) << entry[3];
    }
}

}  // namespace
