// TaskWrapper with programs that misbehave in the ways real ones do.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "TaskWrapper.h"

using namespace std::chrono_literals;

// Runs real programs through TaskWrapper and checks the finished object it returns: exit status,
// signal, launch error and the two captured streams. Each test launches its own children and
// shares no state with the others. A run that never exited normally shows status -1, with the
// signal or the launch error telling why. The streams are optionals, so null and empty are
// different results. The time bounds stay below the scripts' 30-second sleeps, so a run that waits
// for a sleep to end fails.
TEST(TaskWrapper, MountAnswersTheMountTableWithEmptyErrors)
{
    TaskWrapper task = TaskWrapper::runScript("mount");
    ASSERT_TRUE(task.launched());
    EXPECT_EQ(task.terminationStatus, 0);
    EXPECT_NE(task.response.value_or("").find(" on /proc type proc"), std::string::npos);
    // An optional equals a string only when it holds one, so this also proves that a silent error
    // stream is "" and not null.
    EXPECT_EQ(task.errorMessage, std::string());
}

TEST(TaskWrapper, CompletesWhateverTheProgramDoes)
{
    // The mebibyte case writes far more than a pipe normally buffers. The shell keeps both pipes
    // open until both writers finish, so draining one pipe to its end before reading the other
    // would deadlock.
    const struct {
        const char* what;
        std::string path;
        std::vector<std::string> arguments;
        // A killed program has no exit status: it reports -1 here and the number in signal, which
        // is 0 after a normal exit.
        int status;
        int signal;
        // Sizes include the newline echo adds: "before" gives 7 and "started" gives 8.
        size_t outputBytes;
        size_t errorBytes;
    } cases[] = {
        {"ends at once", "/bin/true", {}, 0, 0, 0, 0},
        {"fails at once", "/bin/false", {}, 1, 0, 0, 0},
        {"a mebibyte on each pipe",
         "/bin/sh",
         {"-c", "head -c 1048576 /dev/zero | tr '\\0' a & head -c 1048576 /dev/zero | tr '\\0' b >&2; wait"},
         0,
         0,
         1048576,
         1048576},
        {"killed", "/bin/sh", {"-c", "echo before; kill -9 $$"}, -1, SIGKILL, 7, 0},
        // The grandchild keeps both pipes open for half a minute; the run ends with its parent.
        {"detached grandchild", "/bin/sh", {"-c", "sleep 30 & echo started; exit 3"}, 3, 0, 8, 0},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        TaskWrapper task = TaskWrapper::runTaskAtLaunchPath(c.path, c.arguments);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
        EXPECT_TRUE(task.launched()) << c.what;
        EXPECT_EQ(task.terminationStatus, c.status) << c.what;
        EXPECT_EQ(task.terminationSignal, c.signal) << c.what;
        // The fallback text is 11 bytes long, a size no case expects, so a null stream fails here
        // instead of passing as empty output.
        EXPECT_EQ(task.response.value_or("<not UTF-8>").size(), c.outputBytes) << c.what;
        EXPECT_EQ(task.errorMessage.value_or("<not UTF-8>").size(), c.errorBytes) << c.what;
    }
}

TEST(TaskWrapper, AMissingProgramIsALaunchErrorNotAnExitStatus)
{
    TaskWrapper task = TaskWrapper::runTaskAtLaunchPath("/nonexistent/program", {"x"});
    EXPECT_FALSE(task.launched());
    // The error of the failed launch itself comes back, not a shell-style exit status such as 127.
    EXPECT_EQ(task.launchError, ENOENT);
    EXPECT_EQ(task.terminationStatus, -1);
    EXPECT_FALSE(task.response);
    EXPECT_FALSE(task.succeeded());
}

TEST(TaskWrapper, OutputThatIsNotUtf8IsNull)
{
    // Octal 377 and 376 are the bytes 0xFF and 0xFE, which cannot occur in UTF-8. The valid error
    // text shows that one bad stream does not discard the other.
    TaskWrapper task = TaskWrapper::runTaskAtLaunchPath("/bin/sh", {"-c", "printf '\\377\\376'; printf 'fine' >&2"});
    EXPECT_FALSE(task.response);
    EXPECT_EQ(task.errorMessage, std::string("fine"));
}

TEST(TaskWrapper, TheChildGetsNullInputAndNoDescriptorButTheThree)
{
    // A descriptor this process leaves inheritable must still not reach the child.
    const int leaked = open("/dev/null", O_RDONLY);
    // Below 3 it would be one of the standard descriptors, which the child has anyway, and the
    // test would prove nothing.
    ASSERT_GE(leaked, 3);
    // No pipeline: the shell holds no pipe of its own while ls looks at its descriptors.
    TaskWrapper task = TaskWrapper::runTaskAtLaunchPath("/bin/sh", {"-c", "readlink /proc/$$/fd/0; ls /proc/$$/fd"});
    close(leaked);
    EXPECT_EQ(task.response, std::string("/dev/null\n0\n1\n2\n"));
}

TEST(TaskWrapper, RunsWithTheEnvironmentAndIdsItIsGiven)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    TaskWrapper::Options options;
    // The list replaces the inherited environment: $HOME expands to nothing and echo drops the
    // unquoted word, leaving "4242 4243 this".
    options.environment = std::vector<std::string>{"ONLY=this"};
    platform::RunAs as;
    as.uid = 4242;
    as.gid = 4243;
    options.runAs = as;
    TaskWrapper task = TaskWrapper::runTaskAtLaunchPath("/bin/sh", {"-c", "echo $(id -u) $(id -g) $ONLY $HOME"}, options);
    EXPECT_EQ(task.response, std::string("4242 4243 this\n"));
    TaskWrapper missing = TaskWrapper::runTaskAtLaunchPath("/nonexistent/program", {}, options);
    EXPECT_EQ(missing.launchError, ENOENT);
}

TEST(TaskWrapper, AProgramPastItsTimeLimitIsKilledAndNotWaitedFor)
{
    // Still running, with its pipes open or closed; the run comes back instead of waiting the
    // half minute out.
    const struct {
        const char* what;
        // With exec, sleep takes over the launched process, so the kill hits it directly. In the
        // second case both pipes reach their end while the process lives on, so the limit must
        // also cover the wait for its exit.
        const char* script;
        const char* output;
    } cases[] = {
        {"pipes open", "echo started; exec sleep 30", "started\n"},
        {"pipes closed", "echo started; exec sleep 30 >/dev/null 2>&1", "started\n"},
    };
    for (const auto& c : cases) {
        TaskWrapper::Options options;
        options.timeLimit = 300ms;
        const auto start = std::chrono::steady_clock::now();
        TaskWrapper task = TaskWrapper::runTaskAtLaunchPath("/bin/sh", {"-c", c.script}, options);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.what;
        EXPECT_TRUE(task.timedOut) << c.what;
        EXPECT_EQ(task.terminationSignal, SIGKILL) << c.what;
        EXPECT_EQ(task.terminationStatus, -1) << c.what;
        EXPECT_FALSE(task.succeeded()) << c.what;
        // Output read before the kill is kept.
        EXPECT_EQ(task.response, std::string(c.output)) << c.what;
    }
    // Within its limit a program runs as without one.
    TaskWrapper::Options options;
    options.timeLimit = 30s;
    TaskWrapper quick = TaskWrapper::runTaskAtLaunchPath("/bin/sh", {"-c", "echo done; exit 4"}, options);
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.terminationStatus, 4);
    EXPECT_EQ(quick.response, std::string("done\n"));
}
