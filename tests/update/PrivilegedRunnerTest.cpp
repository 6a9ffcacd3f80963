/*
 * Checks how SystemPrivilegedRunner starts a program and reports how it went. As root the argument
 * vector is run directly; otherwise it goes through the pkexec given to the constructor, here a
 * shell script whose exit code each case picks. The checks keep outcome and exit status apart,
 * since pkexec's own codes 126 and 127 can also come from the program itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PrivilegedRunner.h"
#include "UpdateTestSupport.h"

using platform::PrivilegedResult;
using platform::SystemPrivilegedRunner;
using updatetest::ReadFile;
using updatetest::TempFolder;
using updatetest::WriteFile;

TEST(PrivilegedRunner, RootRunsTheArgumentVectorDirectlyWithACleanEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    setenv("TW_SECRET_OF_THE_CALLER", "leak", 1);
    // This pkexec does not exist, so a run that went through it could not succeed.
    SystemPrivilegedRunner runner("/nonexistent/pkexec");
    PrivilegedResult env = runner.Run({"/usr/bin/env"});
    unsetenv("TW_SECRET_OF_THE_CALLER");
    ASSERT_TRUE(env.Succeeded());
    // The whole output is compared, so one more inherited variable would fail this, not just the
    // one set above.
    EXPECT_EQ(env.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");

    // Arguments reach the program as they are: no shell sees them.
    PrivilegedResult echo = runner.Run({"/bin/echo", "a b", "$(id)", "'; rm -rf /'"});
    ASSERT_TRUE(echo.Succeeded());
    EXPECT_EQ(echo.output, "a b $(id) '; rm -rf /'\n");

    PrivilegedResult failing = runner.Run({"/bin/sh", "-c", "echo oops >&2; exit 126"});
    EXPECT_EQ(failing.outcome, PrivilegedResult::Outcome::Finished) << "126 of the program itself is its own";
    EXPECT_EQ(failing.exitStatus, 126);
    EXPECT_EQ(failing.errorOutput, "oops\n");
}

TEST(PrivilegedRunner, OthersGoThroughPkexecWhoseAnswersAreToldApart)
{
    TempFolder folder;
    // A stand-in for pkexec: records its arguments, then answers as the test says.
    std::string fake = folder.File("pkexec");
    // The script finds argv and answer beside itself through $0. Each run overwrites argv with one
    // argument per line, so a path with a space must still fill a single line.
    WriteFile(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\n"
                    "read code < \"$(dirname \"$0\")/answer\"\nexit $code\n");
    chmod(fake.c_str(), 0755);
    // No root check guards this test: with true as the second argument the script is expected to
    // be used for root as well.
    SystemPrivilegedRunner runner(fake, true);
    struct Row {
        int answer;
        PrivilegedResult::Outcome outcome;
        int exitStatus;
    } rows[] = {
        {0, PrivilegedResult::Outcome::Finished, 0},
        {3, PrivilegedResult::Outcome::Finished, 3},
        {126, PrivilegedResult::Outcome::Dismissed, 126},
        {127, PrivilegedResult::Outcome::NotAuthorized, 127},
    };
    for (const Row& row : rows) {
        WriteFile(folder.File("answer"), std::to_string(row.answer) + "\n");
        PrivilegedResult result = runner.Run({"/usr/libexec/tarnwell/tarnwell-root-helper", "install-package",
                                              "/home/u/x y.deb", "/home/u/x y.deb.sig"});
        EXPECT_EQ(result.outcome, row.outcome) << row.answer;
        EXPECT_EQ(result.exitStatus, row.exitStatus) << row.answer;
        EXPECT_EQ(result.Succeeded(), row.answer == 0);
        EXPECT_EQ(ReadFile(folder.File("argv")),
                  "/usr/libexec/tarnwell/tarnwell-root-helper\ninstall-package\n/home/u/x y.deb\n/home/u/x y.deb.sig\n");
    }
    EXPECT_EQ(std::string(platform::kAdministratorPasswordRequired), "The administrator password is required to do this.");
}

TEST(PrivilegedRunner, NothingStartsWithoutAnAbsoluteProgram)
{
    SystemPrivilegedRunner runner("/nonexistent/pkexec");
    // In order: no program at all, an empty name, a bare name that would need PATH, a relative
    // path, and an absolute path where nothing exists.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {}, {""}, {"env"}, {"./tarnwell-root-helper", "load-fuse"}, {"/nonexistent/program"}}) {
        PrivilegedResult result = runner.Run(argv);
        EXPECT_EQ(result.outcome, PrivilegedResult::Outcome::NotStarted);
        EXPECT_FALSE(result.Succeeded());
    }
}
