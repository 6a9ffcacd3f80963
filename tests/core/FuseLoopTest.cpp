// The FUSE loop's options as libfuse and the kernel take them, without an engine.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "CFuseObject.h"
#include "TestProcesses.h"
#include "TestSupport.h"

namespace {

TEST(FuseLoop, MountsWithTheLinuxOptions)
{
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse";
    TempDir dir;
    // Each mode gets a mount point of its own, so the second turn does not depend on the first
    // one's unmount.
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        std::string mountPoint = dir.File(readOnly ? "ro" : "rw");
        ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
        // Detaching ends the calling process, which would be the test program itself without the
        // fork.
        pid_t pid = fork();
        if (pid == 0) {
            // libfuse detaches the server into the background; this child ends with 0 then.
            static char program[] = "stelvane";
            static char* argv[] = {program, nullptr};
            CFuseObject::Instance().SetArguments(1, argv);
            // If the part after the comma were taken as an option, allow_root would clash with
            // allow_other and the mount would fail. _exit leaves without running the exit handlers
            // inherited from the test program.
            _exit(CFuseObject::Instance().FuseLoop(mountPoint.c_str(), "Label,allow_root", "NTFS", readOnly ? 1 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Set up before the first ASSERT below, so the mount is detached even when one of them
        // returns early. MNT_DETACH works on a busy mount too.
        struct Unmount {
            std::string path;
            ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
        } unmount{mountPoint};
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        std::vector<std::string> entry = MountEntry(mountPoint);
        // A mount table line has six fields; the type is the third and the options are the fourth.
        ASSERT_EQ(entry.size(), 6u);
        EXPECT_EQ(entry[2], "fuse.NTFS");
        // Commas at both ends let the first and last options match like the others, and only as
        // whole words: "rw,nosuid" becomes ",rw,nosuid,".
        std::string options = "," + entry[3] + ",";
        EXPECT_EQ(options.find(readOnly ? ",ro," : ",rw,") != std::string::npos, true) << entry[3];
        EXPECT_NE(options.find(",allow_other,"), std::string::npos) << entry[3];
        EXPECT_NE(options.find(",default_permissions,"), std::string::npos) << entry[3];
    }
}

}  // namespace

namespace {

// The sequences wipe the caller's password buffer as soon as the unlock has used it.
TEST(MountSequence, PasswordIsWipedAfterTheUnlock)
{
    TempDir dir;
    std::string zero = dir.File("zero.img");
    WriteFileBytes(zero, std::vector<unsigned char>(1 << 20));
    std::string bitLocker = dir.File("bitlk-aes-xts-128.img");
    // Without the test data only the two rows with the zero-filled image run.
    bool haveBitLocker = UnpackBitLockerImages(dir.Path(), {"bitlk-aes-xts-128.img"});
    std::string mountPoint = dir.File("mnt");
    struct Case {
        std::string device;
        bool check;
        const char* password;
        int status;  // -1: whatever the engines answer after a good unlock
    } cases[] = {
        {zero, false, "not-a-bitlocker-volume", 17},
        {zero, true, "not-a-bitlocker-volume", 17},
        {bitLocker, true, "wrong-password", 17},
        {bitLocker, true, "anaconda", -1},
    };
    for (const auto& c : cases) {
        if (c.device == bitLocker && !haveBitLocker)
            continue;
        SCOPED_TRACE(c.device + " " + c.password);
        // Zero-filled, so the bytes after the password are zero from the start and the whole
        // buffer can be compared. The longest password here has 22 characters.
        char password[64] = {};
        strcpy(password, c.password);
        // Called within the test's own process: the buffer of a separately started program could
        // not be looked at afterwards.
        int status = c.check ? CFuseObject::Instance().CheckVolume(c.device.c_str(), password)
                             : CFuseObject::Instance().MountVolume(c.device.c_str(), mountPoint.c_str(), "Name",
                                                                   password, 0);
        if (c.status >= 0) {
            EXPECT_EQ(status, c.status);
        } else {
            // The right password may still end in an engine's failure, but not in the status for a
            // failed unlock.
            EXPECT_NE(status, 17);
        }
        // Compares all 64 bytes by length. A comparison as C strings would stop at the first zero
        // and miss a password of which only the first byte was wiped.
        EXPECT_EQ(std::string(password, sizeof password), std::string(sizeof password, '\0'));
    }
}

}  // namespace
