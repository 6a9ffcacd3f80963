/*
 * Tests the helpers that word byte sizes, run shell commands and programs, find processes by name
 * and read kernel versions. Three of the tests loop over a table of inputs and expected results,
 * and print the input with a failure so that the broken row can be told from the rest. The command
 * and process tests start real programs, and the checks that need root are skipped for other
 * users.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "AppCoreTestSupport.h"
#include "RunScript.h"
#include "SSUtility.h"
#include "XUIVersion.h"

TEST(SSUtility, SizeTextsStepByThousandsFromOneThousandAndOne)
{
    // A unit starts just above its power of a thousand, so 1000 is still bytes and 1001 becomes
    // 1.001 KB, shown as 1 KB: decimals that round to .00 are dropped, while 1500 keeps 1.50.
    struct Row {
        uint64_t bytes;
        const char* text;
    } rows[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "1000 bytes"},
        {1001, "1 KB"},
        {1500, "1.50 KB"},
        {1000000, "1000 KB"},
        {1000001, "1 MB"},
        {1000000000ull, "1000 MB"},
        {1500000000ull, "1.50 GB"},
        {1100000000000ull, "1.10 TB"},
        {UINT64_MAX, "18.45 EB"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SSUtility::size2string(row.bytes), row.text) << row.bytes;
}

TEST(SSUtility, ShellCommandsSucceedByExitStatusAndReachTheShellUnchanged)
{
    struct Row {
        const char* command;
        bool ok;
        const char* out;
        const char* err;
    } rows[] = {
        {"echo hi", true, "hi\n", ""},
        {"echo warn >&2", true, "", "warn\n"},  // text on standard error is no failure
        {"exit 3", false, "", ""},
        {"printf '%s' \"a \\\"quoted\\\" $((1+1))\"", true, "a \"quoted\" 2", ""},
        {"kill -9 $$", false, "", ""},
    };
    for (const Row& row : rows) {
        std::optional<std::string> out, err;
        EXPECT_EQ(SSUtility::execBashCommand(row.command, &out, &err), row.ok) << row.command;
        // The fallback tells a missing value from empty text: a silent command must still set both
        // outputs to empty strings, even when it fails.
        EXPECT_EQ(out.value_or("<none>"), row.out) << row.command;
        EXPECT_EQ(err.value_or("<none>"), row.err) << row.command;
        EXPECT_EQ(SSUtility::execBashCommandInCompatibleMode(row.command, false), row.ok) << row.command;
    }
    if (geteuid() == 0) {
        // As root the administrator's road runs the command directly.
        EXPECT_TRUE(SSUtility::execBashCommandInCompatibleMode("test \"$(id -u)\" = 0", true));
        EXPECT_FALSE(SSUtility::execBashCommandInCompatibleMode("exit 1", true));
    }
}

TEST(RunScript, OutputOnSuccessErrorTextOnFailure)
{
    std::string out;
    std::optional<std::string> error;
    EXPECT_TRUE(RunScript::runProcess("/bin/echo", {"it's", "two words"}, &out, &error, false));
    EXPECT_EQ(out, "it's two words\n");
    EXPECT_FALSE(RunScript::runProcess("/bin/sh", {"-c", "echo broken >&2; exit 2"}, &out, &error, false));
    EXPECT_EQ(error.value_or("<none>"), "broken\n");
    // Reuses the optional that just held "broken", so a failure without error text has to clear
    // it.
    EXPECT_FALSE(RunScript::runProcess("/bin/false", {}, &out, &error, false));
    EXPECT_FALSE(error.has_value());
    EXPECT_FALSE(RunScript::runProcess("/nonexistent/tool", {}, &out, &error, false));
    if (geteuid() == 0) {
        EXPECT_TRUE(RunScript::runProcess("/usr/bin/id", {"-un"}, &out, &error, true));
        EXPECT_EQ(out, "root\n");
    }
    EXPECT_EQ(RunScript::RunTool("relative/tool"), -1);
}

TEST(SSUtility, ProcessRunningByCommandNameButNotOurselves)
{
    // Our own name does not count (a name of our own, as copies of this test run beside us).
    std::string self = "twp" + std::to_string(getpid());
    prctl(PR_SET_NAME, self.c_str());
    EXPECT_FALSE(SSUtility::isProcessRunning(self));
    EXPECT_FALSE(SSUtility::isProcessRunning(""));

    // A name longer than the kernel keeps matches by its first 15 bytes.
    ScratchDir dir("tw-proc");
    std::string program = dir.path() + "/a-very-long-program-name";
    ASSERT_EQ(symlink("/bin/sleep", program.c_str()), 0);
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "5", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool seen = false;
    // Until exec the child still carries this test's name, so the new name is polled for, at most
    // 100 times with 20 ms between; the 5 second sleep outlasts that.
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = SSUtility::isProcessRunning("a-very-long-program-name-and-more");
        if (!seen)
            usleep(20000);
    }
    EXPECT_TRUE(seen);
    // The first 15 bytes are a-very-long-pro: the X here is byte 16 and is ignored, while in the
    // next name it is byte 15 and must prevent the match.
    EXPECT_TRUE(SSUtility::isProcessRunning("a-very-long-proX"));
    EXPECT_FALSE(SSUtility::isProcessRunning("a-very-long-prX"));
    // Reaped as well as killed, or a zombie with this name would remain while the test program
    // runs.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(XUIVersion, KernelReleasesAndComparisons)
{
    struct Row {
        const char* release;
        const char* version;
    } rows[] = {
        {"6.1.0-13-amd64", "6.1.0"}, {"6.18.44-fc-v2771", "6.18.44"}, {"5.10", "5.10.0"},
        {"6.1-rc2", "6.1.0"},        {"4", "4.0.0"},                  {"weird", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(XUIVersion::versionFromRelease(row.release), row.version) << row.release;

    std::string running = XUIVersion::macOSVersionString();
    ASSERT_FALSE(running.empty());
    EXPECT_TRUE(XUIVersion::versionEqualTo(running));
    EXPECT_TRUE(XUIVersion::versionGreaterThanOrEqualTo(running));
    EXPECT_TRUE(XUIVersion::versionLessThanOrEqualTo(running + ".0"));
    EXPECT_TRUE(XUIVersion::versionGreaterThan("2.6"));
    EXPECT_TRUE(XUIVersion::versionLessThan("999.0"));
    // Text that does not parse makes both comparisons false, so neither may be read as the
    // opposite of the other.
    EXPECT_FALSE(XUIVersion::versionGreaterThan("not a version"));
    EXPECT_FALSE(XUIVersion::versionLessThan("not a version"));
}
