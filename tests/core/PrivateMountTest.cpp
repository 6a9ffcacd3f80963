// A mount made for a user is private to that user: another local user (uid 4243) can neither
// list, read, change nor delete what the console user's (uid 4242) mount holds, even once the
// owner opens the mount's root to others; the owner does all of it, cp -a included, and root
// keeps access. A volume mounted by root for root is root's alike. Real stelvane, real FUSE.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "TestProcesses.h"
#include "TestSupport.h"

namespace {

constexpr uid_t kOwner = 4242;
constexpr uid_t kOther = 4243;

// Runs `action` in a child with `uid` as its user and group ids and no other groups; the child's
// answer is an errno (0: done), or 255 when the ids could not be taken.
int AsUser(uid_t uid, const std::function<int()>& action)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(255);
        _exit(action());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int OpenError(const std::string& path, int flags)
{
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int ListError(const std::string& path)
{
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return errno;
    closedir(d);
    return 0;
}

int Errno(int result) { return result == 0 ? 0 : errno; }

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

struct Kind {
    const char* name;
    const char* fixture;     // makes the volume with the oracle tools
    const char* tool;        // needed by the fixture
    const char* inner;       // a file inside the volume's Documents folder
    bool readOnlyAttribute;  // marks Documents' file read-only (mattrib) before the mount
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

const Kind kKinds[] = {
    {"ntfs", "make-sample-ntfs.sh", "ntfs-3g", "Documents/numbers.txt", false},
    {"fat32", "make-sample.sh", "mcopy", "Documents/notes.txt", true},
};

class PrivateMount : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse";
        if (RunProgram({"sh", "-c", std::string("command -v setpriv && command -v ") + GetParam().tool}) != 0)
            GTEST_SKIP() << "needs setpriv and " << GetParam().tool;
        // Both users must reach the mount point, as they reach a user's mount folder.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        image = dir.File("volume.img");
        mountPoint = dir.File("mnt");
        ASSERT_EQ(RunProgram({"bash", TW_SOURCE_DIR "/tests/fixtures/" + std::string(GetParam().fixture), image}), 0);
        if (GetParam().readOnlyAttribute) {
            ASSERT_EQ(RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mattrib", "-i", image, "+r",
                                  std::string("::/") + GetParam().inner}),
                      0);
        }
    }
    void TearDown() override
    {
        if (!mountPoint.empty() && IsMounted(mountPoint)) {
            EXPECT_TRUE(UnmountAndWait(mountPoint, image));
        }
    }
    // Mounts for the user `sudoUid` names (as the helper daemon does), or for root without it.
    void Mount(const char* sudoUid)
    {
        std::vector<std::string> args = {"env", "-u", "SUDO_UID", "-u", "SUDO_GID"};
        if (sudoUid != nullptr)
            args.insert(args.end(), {std::string("SUDO_UID=") + sudoUid, std::string("SUDO_GID=") + sudoUid});
        args.insert(args.end(), {STELVANE_PATH, image, mountPoint, "U2FtcGxl"});
        ASSERT_EQ(RunProgram(args), 0);
        ASSERT_TRUE(IsMounted(mountPoint));
    }
    std::string P(const std::string& relative) const { return mountPoint + "/" + relative; }

    TempDir dir;
    std::string image, mountPoint;
};

TEST_P(PrivateMount, OtherUsersCannotReadChangeOrDeleteTheOwnersFiles)
{
    Mount("4242");
    const std::string inner = GetParam().inner;

    // Owned by the user, for that user alone.
    struct stat st {};
    ASSERT_EQ(stat(mountPoint.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kOwner);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0700));
    ASSERT_EQ(stat(P("hello.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(ModeOf(P("Documents")), static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(ModeOf(P(inner)), static_cast<mode_t>(S_IFREG | (GetParam().readOnlyAttribute ? 0400 : 0600)));

    // Another user: nothing.
    EXPECT_EQ(AsUser(kOther, [&] { return ListError(mountPoint); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("hello.txt"), O_RDONLY); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("hello.txt"), O_WRONLY | O_TRUNC); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return Errno(unlink(P("hello.txt").c_str())); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("planted.txt"), O_WRONLY | O_CREAT | O_EXCL); }), EACCES);

    // The owner shows the root's listing to others: the entries themselves stay the owner's.
    ASSERT_EQ(AsUser(kOwner, [&] { return Errno(chmod(mountPoint.c_str(), 0755)); }), 0);
    EXPECT_EQ(ModeOf(mountPoint), static_cast<mode_t>(S_IFDIR | 0755));
    EXPECT_EQ(AsUser(kOther, [&] { return ListError(mountPoint); }), 0);
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("hello.txt"), O_RDONLY); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("hello.txt"), O_WRONLY); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return Errno(unlink(P("hello.txt").c_str())); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return Errno(rename(P("hello.txt").c_str(), P("moved.txt").c_str())); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return Errno(chmod(P("hello.txt").c_str(), 0666)); }), EPERM);
    EXPECT_EQ(AsUser(kOther, [&] { return ListError(P("Documents")); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P(inner), O_RDONLY); }), EACCES);
    EXPECT_EQ(ReadFileText(P("hello.txt")), "Hello from Tarnwell.\n");

    // The owner: everything the volume allows.
    EXPECT_EQ(AsUser(kOwner, [&] { return OpenError(P("hello.txt"), O_RDWR | O_APPEND); }), 0);
    EXPECT_EQ(AsUser(kOwner, [&] { return OpenError(P(inner), O_RDONLY); }), 0);
    EXPECT_EQ(AsUser(kOwner, [&] { return OpenError(P(inner), O_WRONLY); }),
              GetParam().readOnlyAttribute ? EACCES : 0);
    EXPECT_EQ(AsUser(kOwner, [&] { return OpenError(P("new.txt"), O_WRONLY | O_CREAT | O_EXCL); }), 0);
    EXPECT_EQ(AsUser(kOwner, [&] { return Errno(mkdir(P("folder").c_str(), 0755)); }), 0);
    EXPECT_EQ(AsUser(kOwner, [&] { return Errno(rename(P("new.txt").c_str(), P("folder/new.txt").c_str())); }), 0);
    EXPECT_EQ(AsUser(kOwner, [&] { return Errno(unlink(P("folder/new.txt").c_str())); }), 0);
    EXPECT_EQ(AsUser(kOwner, [&] { return Errno(rmdir(P("folder").c_str())); }), 0);

    // cp -a by the owner keeps modes and says nothing.
    const std::string source = dir.File("source");
    ASSERT_EQ(mkdir(source.c_str(), 0750), 0);
    {
        std::ofstream(source + "/kept.txt") << "kept\n";
    }
    ASSERT_EQ(chmod((source + "/kept.txt").c_str(), 0640), 0);
    ASSERT_EQ(chown(source.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chown((source + "/kept.txt").c_str(), kOwner, kOwner), 0);
    const std::string errors = dir.File("cp.err");
    EXPECT_EQ(std::system(("setpriv --reuid=4242 --regid=4242 --clear-groups cp -a '" + source + "' '" + P("copy") +
                           "' 2>'" + errors + "'")
                              .c_str()),
              0);
    EXPECT_EQ(ReadFileText(errors), "");
    EXPECT_EQ(ModeOf(P("copy")), static_cast<mode_t>(S_IFDIR | 0750));
    EXPECT_EQ(ModeOf(P("copy/kept.txt")), static_cast<mode_t>(S_IFREG | 0640));
    EXPECT_EQ(ReadFileText(P("copy/kept.txt")), "kept\n");

    // Root keeps access by its own right.
    EXPECT_EQ(ReadFileText(P(inner)).empty(), false);
}

TEST_P(PrivateMount, RootsOwnMountIsRootsAlone)
{
    Mount(nullptr);
    // A process that inherited a login is mounted for that login's user; a service's is root's.
    if (ReadFileText("/proc/self/loginuid") == "4294967295") {
        struct stat st {};
        ASSERT_EQ(stat(P("hello.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    EXPECT_EQ(ModeOf(mountPoint), static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(AsUser(kOwner, [&] { return ListError(mountPoint); }), EACCES);
    EXPECT_EQ(AsUser(kOwner, [&] { return OpenError(P("hello.txt"), O_RDONLY); }), EACCES);
    EXPECT_EQ(AsUser(kOwner, [&] { return Errno(unlink(P("hello.txt").c_str())); }), EACCES);
    EXPECT_EQ(ReadFileText(P("hello.txt")), "Hello from Tarnwell.\n");
}

// Run as the owner: makes `path` with `mode` (umask 022) holding `text`; an errno, 0 when done.
int MakeFile(const std::string& path, mode_t mode, const std::string& text)
{
    umask(022);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return errno;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written ? 0 : EIO;
}

// The kernel keeps what it learned of a name for a second (entry and attribute timeouts), and
// another spelling of a name is another entry to it.
void LetTheKernelLookAgain() { usleep(1200000); }

// A mode belongs to the file, not to the spelling of its name: the volume's names ignore letter
// case, and another user must never reach a private folder through a mode left on its name.
TEST_P(PrivateMount, ModesFollowTheFileNotTheSpellingOfItsName)
{
    Mount("4242");
    auto owner = [&](const std::function<int()>& action) { return AsUser(kOwner, action); };
    // Others may pass through the root (not list it), as for sharing one folder. (The kernel takes
    // the root for root's until it has asked for the root's attributes once.)
    struct stat st {};
    ASSERT_EQ(stat(mountPoint.c_str(), &st), 0);
    ASSERT_EQ(owner([&] { return Errno(chmod(mountPoint.c_str(), 0711)); }), 0);

    // New entries are private whatever the umask leaves; a file shows no execute bit, which no
    // volume keeps, while a folder keeps its owner's x.
    ASSERT_EQ(owner([&] { return MakeFile(P("plain.txt"), 0644, "plain\n"); }), 0);
    ASSERT_EQ(owner([&] { return MakeFile(P("tool.sh"), 0755, "#!/bin/sh\n"); }), 0);
    ASSERT_EQ(owner([&] { return Errno(mkdir(P("made").c_str(), 0755)); }), 0);
    EXPECT_EQ(ModeOf(P("plain.txt")), static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(ModeOf(P("tool.sh")), static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(ModeOf(P("made")), static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("plain.txt"), O_RDONLY); }), EACCES);

    // A shared folder removed as "PUB"; the new private "Pub" is the owner's alone.
    ASSERT_EQ(owner([&] { return Errno(mkdir(P("Pub").c_str(), 0755)); }), 0);
    ASSERT_EQ(owner([&] { return Errno(chmod(P("Pub").c_str(), 0755)); }), 0);
    ASSERT_EQ(owner([&] { return MakeFile(P("Pub/readme.txt"), 0644, "shared\n"); }), 0);
    ASSERT_EQ(owner([&] { return Errno(chmod(P("Pub/readme.txt").c_str(), 0644)); }), 0);
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("Pub/readme.txt"), O_RDONLY); }), 0);
    ASSERT_EQ(owner([&] { return Errno(unlink(P("PUB/readme.txt").c_str())); }), 0);
    ASSERT_EQ(owner([&] { return Errno(rmdir(P("PUB").c_str())); }), 0);
    LetTheKernelLookAgain();
    ASSERT_EQ(owner([&] { return Errno(mkdir(P("Pub").c_str(), 0755)); }), 0);
    ASSERT_EQ(owner([&] { return MakeFile(P("Pub/diary.txt"), 0644, "my secret\n"); }), 0);
    EXPECT_EQ(ModeOf(P("Pub")), static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(ModeOf(P("Pub/diary.txt")), static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(AsUser(kOther, [&] { return ListError(P("Pub")); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("Pub/diary.txt"), O_RDONLY); }), EACCES);

    // A shared folder renamed as "SHARE": its mode goes along, a new "Share" is private.
    ASSERT_EQ(owner([&] { return Errno(mkdir(P("Share").c_str(), 0755)); }), 0);
    ASSERT_EQ(owner([&] { return Errno(chmod(P("Share").c_str(), 0755)); }), 0);
    ASSERT_EQ(owner([&] { return Errno(rename(P("SHARE").c_str(), P("Old").c_str())); }), 0);
    LetTheKernelLookAgain();
    ASSERT_EQ(owner([&] { return Errno(mkdir(P("Share").c_str(), 0755)); }), 0);
    ASSERT_EQ(owner([&] { return MakeFile(P("Share/p.txt"), 0644, "private\n"); }), 0);
    EXPECT_EQ(ModeOf(P("Share")), static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(ModeOf(P("Old")), static_cast<mode_t>(S_IFDIR | 0755));
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("Share/p.txt"), O_RDONLY); }), EACCES);

    // A share taken back as "PHOTOS": "Photos" is closed too, one folder with one mode.
    ASSERT_EQ(owner([&] { return Errno(mkdir(P("Photos").c_str(), 0755)); }), 0);
    ASSERT_EQ(owner([&] { return Errno(chmod(P("Photos").c_str(), 0755)); }), 0);
    ASSERT_EQ(owner([&] { return MakeFile(P("Photos/a.jpg"), 0644, "pic\n"); }), 0);
    ASSERT_EQ(owner([&] { return Errno(chmod(P("PHOTOS").c_str(), 0700)); }), 0);
    LetTheKernelLookAgain();
    EXPECT_EQ(ModeOf(P("PHOTOS")), static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(ModeOf(P("Photos")), static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(AsUser(kOther, [&] { return ListError(P("Photos")); }), EACCES);
    EXPECT_EQ(AsUser(kOther, [&] { return OpenError(P("Photos/a.jpg"), O_RDONLY); }), EACCES);
}

INSTANTIATE_TEST_SUITE_P(Engines, PrivateMount, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
