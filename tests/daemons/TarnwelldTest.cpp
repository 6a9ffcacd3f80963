// The launch daemon as root with a console-user file: one corbeld for the console user, started
// again when it dies or the user changes, none for nobody; another user's "corbeld" is left
// alone; stopping the launch daemon leaves mounts served. Its systemd unit passes verification.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "DaemonTestSupport.h"
#include "PartitionUse.h"
#include "ProcessTable.h"
#include "RootPrograms.h"
#include "UnixSocket.h"

using namespace daemontest;
using namespace std::chrono_literals;

namespace {

class Tarnwelld : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        // Installed as an administrator would: the daemons run nothing from a folder others may change.
        for (const char* program : {TARNWELLD_PATH, CORBELD_PATH, STELVANE_PATH, IPC_CALL_PATH})
            programs.add(program);
        ASSERT_TRUE(programs.ok()) << programs.error();
        mkdir((dir / "run").c_str(), 0755);
        setUser("4242\n");
        platform::SpawnRequest request;
        request.argv = {programs / "tarnwelld", "--console-user-file", dir / "run/console-user"};
        // Its helper looks after this test's image alone, not the devices of tests beside it.
        request.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run"),
                                                       "TARNWELL_MOUNT_BASE=" + (dir / "mnt"), "PATH=" + Path(),
                                                       "TARNWELL_ONLY_DEVICES=" + (dir / "image")};
        daemon = Background(request, dir / "tarnwelld.log");
        ASSERT_GT(daemon.pid(), 0);
    }

    static std::string Path()
    {
        const char* path = getenv("PATH");
        return path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    }

    // Written whole and renamed into place, as an administrator's tool would.
    void setUser(const std::string& text)
    {
        WriteFile(dir / "run/console-user.new", text, 0644);
        rename((dir / "run/console-user.new").c_str(), (dir / "run/console-user").c_str());
    }

    // The corbelds our launch daemon started: its children of that name.
    std::vector<platform::ProcessEntry> helpers() const
    {
        std::vector<platform::ProcessEntry> found;
        for (const platform::ProcessEntry& p : platform::ListProcesses())
            if (p.parent == daemon.pid() && p.name == "corbeld")
                found.push_back(p);
        return found;
    }
    std::string commandLine(pid_t pid) const
    {
        std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& c : text)
            if (c == '\0')
                c = ' ';
        return text;
    }
    // Exactly one helper, for `uid`, and it stays the only one for a while.
    ::testing::AssertionResult oneHelperFor(const std::string& uid)
    {
        const bool came = WaitFor(
            [&] {
                auto h = helpers();
                return h.size() == 1 && commandLine(h[0].pid).find("--console-user " + uid + " ") != std::string::npos;
            },
            4s);
        if (!came)
            return ::testing::AssertionFailure() << helpers().size() << " helpers; " << ReadFile(dir / "tarnwelld.log");
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(50ms);
            if (helpers().size() != 1)
                return ::testing::AssertionFailure() << helpers().size() << " helpers at once";
        }
        return ::testing::AssertionSuccess();
    }

    TestDir dir;
    RootPrograms programs;
    Background daemon;
};

}  // namespace

TEST_F(Tarnwelld, KeepsOneHelperForTheConsoleUserAndNoneForNobody)
{
    ASSERT_TRUE(oneHelperFor("4242"));
    const std::string socket = dir / "run/4242/tarnwell_cn_c2s";
    ASSERT_TRUE(WaitFor([&] { return access(socket.c_str(), F_OK) == 0; }, 3s));
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // It is corbeld that listens there.
    const int connection = platform::ConnectUnix(socket, 4242u);
    ASSERT_GE(connection, 0) << strerror(errno);
    platform::PeerCredentials server;
    EXPECT_TRUE(platform::PeerCredentialsOf(connection, server));
    close(connection);
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(server.pid) + "/comm"), "corbeld\n");

    // Another user's program that happens to be called corbeld is neither ended nor taken for ours.
    ASSERT_EQ(Exec({"cp", "/bin/sleep", dir / "corbeld"}).terminationStatus, 0);
    platform::SpawnRequest impostor;
    impostor.argv = {dir / "corbeld", "60"};
    impostor.runAs = platform::RunAs{65534, 65534, {}};
    Background nobody(impostor);

    // A helper that dies is started again within the 3-second check.
    const pid_t first = helpers().at(0).pid;
    kill(first, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { auto h = helpers(); return h.size() == 1 && h[0].pid != first; }, 3500ms))
        << ReadFile(dir / "tarnwelld.log");
    EXPECT_TRUE(oneHelperFor("4242"));

    // A new console user gets a fresh helper, and only that one.
    setUser("4243\n");
    EXPECT_TRUE(oneHelperFor("4243"));
    EXPECT_TRUE(WaitFor([&] { return access((dir / "run/4243/tarnwell_cn_c2s").c_str(), F_OK) == 0; }, 3s));

    // Nobody at the console: no helper, also after the next checks.
    setUser("");
    EXPECT_TRUE(WaitFor([&] { return helpers().empty(); }, 3s));
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(helpers().empty());
    // A file that is not root's own says nothing.
    setUser("4244\n");
    chown((dir / "run/console-user").c_str(), 4244, 4244);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(helpers().empty());
    setUser("4242\n");
    EXPECT_TRUE(oneHelperFor("4242"));

    EXPECT_TRUE(nobody.running());
}

TEST_F(Tarnwelld, StoppingItEndsTheHelperButNotTheMounts)
{
    for (const char* tool : {"losetup", "mkntfs", "setpriv"})
        if (!HaveProgram(tool))
            GTEST_SKIP() << "needs " << tool;
    ASSERT_TRUE(oneHelperFor("4242"));
    ASSERT_TRUE(WaitFor([&] { return access((dir / "run/4242/tarnwell_cn_c2s").c_str(), F_OK) == 0; }, 3s));
    LoopDevice loop(dir / "image", 16);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(chown((dir / "image").c_str(), 4242, 4242), 0);  // the console user's own image
    ASSERT_EQ(Exec({"mkntfs", "-Q", "-F", "-q", loop.node()}).terminationStatus, 0);
    TaskWrapper mount = Exec({"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups", programs / "ipc-call",
                              "--trust", "0", "tarnwell_cn_c2s", "CBDiskManager",
                              "CBDiskManager_IPC_OBJ_ID_ROOT_DISKMANAGER", "mountAsNTFS:", loop.name()},
                             std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run")});
    ASSERT_EQ(mount.response.value_or(""), "0\n") << mount.errorMessage.value_or("");
    const std::string point = dir / ("mnt/4242/vexorin_ntfs_" + loop.name() + "_");
    ASSERT_TRUE(MountAt(point));
    const pid_t helper = helpers().at(0).pid;

    // It waits up to 2 seconds for the helper; the bound here only catches a hang.
    std::optional<platform::ExitInfo> end = daemon.stop(10s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited && end->status == 0) << ReadFile(dir / "tarnwelld.log");
    EXPECT_NE(access(("/proc/" + std::to_string(helper)).c_str(), F_OK), 0) << "the helper outlived its launcher";
    EXPECT_TRUE(MountAt(point));
    WriteFile(point + "/still-there.txt", "served\n");
    EXPECT_EQ(ReadFile(point + "/still-there.txt"), "served\n");
    umount2(point.c_str(), 0);
    WaitFor([&] { return platform::PartitionIsFree(loop.name()); }, 5s);
}

// Two launch daemons on one runtime folder (the unit's and one started by hand) started two
// helpers on one socket, and stopping either pair removed the socket the other served. The second
// one now ends at once, with the status the unit does not restart, and the first pair serves on.
TEST_F(Tarnwelld, ASecondOneOnTheSameFolderEndsAndLeavesTheFirstPairServing)
{
    ASSERT_TRUE(oneHelperFor("4242"));
    const std::string socket = dir / "run/4242/tarnwell_cn_c2s";
    ASSERT_TRUE(WaitFor([&] { return access(socket.c_str(), F_OK) == 0; }, 3s));
    const pid_t helper = helpers().at(0).pid;

    platform::SpawnRequest request;
    request.argv = {programs / "tarnwelld", "--console-user-file", dir / "run/console-user"};
    request.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run"),
                                                   "TARNWELL_MOUNT_BASE=" + (dir / "mnt"), "PATH=" + Path(),
                                                   "TARNWELL_ONLY_DEVICES=" + (dir / "image")};
    const int log = open((dir / "second.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    request.stdoutFd = request.stderrFd = log;
    pid_t second = 0;
    ASSERT_EQ(platform::Spawn(request, second), 0);
    close(log);
    // It ends by itself; a stuck one is ended after the wait.
    std::optional<platform::ExitInfo> end;
    if (!WaitFor([&] { return (end = platform::Reap(second, false)).has_value(); }, 10s)) {
        kill(second, SIGKILL);
        platform::Reap(second, true);
    }
    ASSERT_TRUE(end) << ReadFile(dir / "second.log");
    EXPECT_TRUE(end->exited && end->status == 3) << ReadFile(dir / "second.log");
    EXPECT_NE(ReadFile(dir / "second.log").find("another tarnwelld already serves"), std::string::npos)
        << ReadFile(dir / "second.log");
    EXPECT_TRUE(oneHelperFor("4242"));
    EXPECT_EQ(helpers().at(0).pid, helper);
    const int connection = platform::ConnectUnix(socket, 4242u);
    ASSERT_GE(connection, 0) << strerror(errno);
    platform::PeerCredentials server;
    EXPECT_TRUE(platform::PeerCredentialsOf(connection, server));
    close(connection);
    EXPECT_EQ(server.pid, helper);
}

// Another local user opened root's lock file (a read-only open is enough for flock) and queued for
// it while the launch daemon ran: at the next start they held it and every launch daemon after ended
// with 3, never started again. Whatever that user holds or waits for in the runtime folder, the
// next launch daemon serves.
TEST_F(Tarnwelld, AnotherUsersLocksKeepNoLaterOneFromServing)
{
    if (!HaveProgram("flock"))
        GTEST_SKIP() << "needs flock";
    ASSERT_TRUE(oneHelperFor("4242"));
    std::vector<std::string> files = {dir / "run/tarnwelld.lock", dir / "run/.locks/tarnwelld.lock"};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "run"))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::vector<Background> waiting;
    for (const std::string& file : files) {
        platform::SpawnRequest request;
        request.argv = {platform::FindProgram("flock"), "-x", file, "sleep", "60"};
        request.runAs = platform::RunAs{4243, 4243, {}};
        waiting.emplace_back(request);
    }
    std::this_thread::sleep_for(500ms);

    ASSERT_TRUE(daemon.stop(10s));
    platform::SpawnRequest request;
    request.argv = {programs / "tarnwelld", "--console-user-file", dir / "run/console-user"};
    request.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run"),
                                                   "TARNWELL_MOUNT_BASE=" + (dir / "mnt"), "PATH=" + Path(),
                                                   "TARNWELL_ONLY_DEVICES=" + (dir / "image")};
    daemon = Background(request, dir / "tarnwelld.log");
    ASSERT_GT(daemon.pid(), 0);
    EXPECT_TRUE(oneHelperFor("4242"));
    EXPECT_TRUE(daemon.running()) << ReadFile(dir / "tarnwelld.log");
}

// A launch daemon that cannot take its lock at all says what failed and ends with 1, which the unit
// starts again; 3 (not restarted) means only that another one holds it.
TEST(TarnwelldLock, AFailureToTakeItSaysWhatFailed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    RootPrograms programs;
    for (const char* program : {TARNWELLD_PATH, CORBELD_PATH})
        programs.add(program);
    ASSERT_TRUE(programs.ok()) << programs.error();
    const struct {
        const char* layout;
        const char* setUp;  // shell text run in the test's folder
        const char* said;
    } cases[] = {
        {"a runtime folder others may write to", "mkdir -m 0777 run && chmod 0777 run",
         "the runtime folder must be root's and writable by nobody else"},
        {"a file where the locks' folder goes", "mkdir -m 0755 run && : > run/.locks", "cannot keep its lock in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        TestDir dir;
        ASSERT_EQ(Exec({"/bin/sh", "-c", std::string("cd '") + dir.path() + "' && " + c.setUp}).terminationStatus, 0);
        platform::SpawnRequest request;
        request.argv = {programs / "tarnwelld", "--console-user-file", dir / "console-user"};
        request.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run"),
                                                       "TARNWELL_MOUNT_BASE=" + (dir / "mnt"),
                                                       "TARNWELL_ONLY_DEVICES=" + (dir / "image")};
        const int log = open((dir / "tarnwelld.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        request.stdoutFd = request.stderrFd = log;
        pid_t pid = 0;
        ASSERT_EQ(platform::Spawn(request, pid), 0);
        close(log);
        // It ends by itself; a stuck one is ended after the wait.
        std::optional<platform::ExitInfo> end;
        if (!WaitFor([&] { return (end = platform::Reap(pid, false)).has_value(); }, 10s)) {
            kill(pid, SIGKILL);
            platform::Reap(pid, true);
        }
        ASSERT_TRUE(end) << ReadFile(dir / "tarnwelld.log");
        EXPECT_TRUE(end->exited && end->status == 1) << ReadFile(dir / "tarnwelld.log");
        EXPECT_NE(ReadFile(dir / "tarnwelld.log").find(c.said), std::string::npos) << ReadFile(dir / "tarnwelld.log");
    }
}

TEST(TarnwelldUnit, PassesSystemdVerification)
{
    if (!HaveProgram("systemd-analyze"))
        GTEST_SKIP() << "needs systemd-analyze";
    TaskWrapper verify = Exec({"systemd-analyze", "verify", TARNWELLD_UNIT});
    EXPECT_EQ(verify.terminationStatus, 0) << verify.errorMessage.value_or("");
    EXPECT_EQ(verify.errorMessage.value_or("?") + verify.response.value_or("?"), "");
    const std::string unit = ReadFile(TARNWELLD_UNIT);
    EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos);
    EXPECT_NE(unit.find("\nKillMode=process\n"), std::string::npos);
    // A second launch daemon ends with 3 (another one serves): the unit does not start it again.
    EXPECT_NE(unit.find("\nRestartPreventExitStatus=3\n"), std::string::npos);
}

// Started from a clone's build, as root would start it there: when the clone or its build folder
// is the user's (uid 4242), the helper beside it is never started.
TEST(TarnwelldInAUsersClone, StartsNoHelperFromThere)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const struct {
        const char* layout;
        uid_t cloneOwner, buildOwner;
        const char* fault;  // the first folder that is not root's alone
    } cases[] = {{"the user's clone, root's build folder", 4242, 0, "/clone"},
                 {"the user's build folder", 0, 4242, "/clone/build"}};
    for (const auto& c : cases) {
        // In a folder of root's, so that the row's folder is the only fault.
        RootPrograms programs;
        ASSERT_TRUE(programs.ok()) << programs.error();
        const std::string clone = programs / "clone", build = clone + "/build";
        ASSERT_EQ(mkdir(clone.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
        for (const char* program : {TARNWELLD_PATH, CORBELD_PATH, STELVANE_PATH})
            ASSERT_EQ(Exec({"cp", program, build + "/"}).terminationStatus, 0);
        ASSERT_EQ(Exec({"chown", "-R", std::to_string(c.buildOwner), build}).terminationStatus, 0);
        ASSERT_EQ(chown(clone.c_str(), c.cloneOwner, c.cloneOwner), 0);

        TestDir dir;
        mkdir((dir / "run").c_str(), 0755);
        WriteFile(dir / "run/console-user", "4242\n", 0644);
        platform::SpawnRequest request;
        request.argv = {build + "/tarnwelld", "--console-user-file", dir / "run/console-user"};
        request.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run"),
                                                       "TARNWELL_MOUNT_BASE=" + (dir / "mnt"),
                                                       "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        Background daemon(request, dir / "tarnwelld.log");
        const std::string refusal = build + "/corbeld is not run as root: " + programs.dir() + c.fault +
                                    " is owned by uid 4242, not root";
        EXPECT_TRUE(WaitFor([&] { return ReadFile(dir / "tarnwelld.log").find(refusal) != std::string::npos; }, 10s))
            << c.layout << ": " << ReadFile(dir / "tarnwelld.log");
        for (const platform::ProcessEntry& p : platform::ListProcesses())
            EXPECT_FALSE(p.parent == daemon.pid() && p.name == "corbeld") << c.layout;
        EXPECT_NE(access((dir / "run/4242/tarnwell_cn_c2s").c_str(), F_OK), 0) << c.layout;
        EXPECT_TRUE(daemon.running()) << c.layout;
    }
}
