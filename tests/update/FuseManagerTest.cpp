/*
 * Checks how FUSEManager detects FUSE, compares versions with a server's answer and installs
 * through the root helper. A typical test builds a small system tree with FakeRoot, points a
 * configuration at it with FakeConfig, replaces the fields it cares about and only then constructs
 * the manager. Command output, the server and the privileged runner are all substitutes, so no
 * real installation takes place. One test looks at the machine's own FUSE instead. Tests skip, or
 * compare less, where they lack root rights, the test server or FUSE itself.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FUSEManager.h"
#include "FakeRunner.h"
#include "TaskWrapper.h"
#include "UpdateTestSupport.h"

using updatetest::TempFolder;
using updatetest::WriteFile;

namespace {

// A root of the test's own with the FUSE pieces it is told to have.
struct FakeRoot {
    TempFolder folder{"tw-fuse-root"};
    // Plain concatenation, so p has to begin with a slash.
    std::string Path(const std::string& p) const { return folder.Path() + p; }
    // Each flag adds one piece of a working FUSE setup, so a test can take away exactly one. The
    // directories and /proc/filesystems are there in every case.
    void Build(bool devFuse, bool listed, bool fusermount, bool setuid)
    {
        // Parents come before children because mkdir creates one level only.
        for (const char* d : {"/dev", "/proc", "/usr", "/usr/bin", "/bin"})
            mkdir(Path(d).c_str(), 0755);
        // Creating a device node needs root and the result is not checked; without root the tree
        // simply has no /dev/fuse.
        if (devFuse)
            mknod(Path("/dev/fuse").c_str(), S_IFCHR | 0666, makedev(10, 229));
        WriteFile(Path("/proc/filesystems"), listed ? "nodev\tsysfs\nnodev\tfuse\n\text4\n" : "nodev\tsysfs\n\text4\n");
        if (fusermount) {
            WriteFile(Path("/usr/bin/fusermount3"), "#!/bin/sh\n");
            // The mode is set after writing, so the umask has no say in it. The setuid bit means
            // setuid-root only when the test itself runs as root, because the file belongs to
            // whoever created it.
            chmod(Path("/usr/bin/fusermount3").c_str(), setuid ? 04755 : 0755);
        }
    }
};

// Stands in for running commands: a two-element call ending in -V gets the given text, and other
// commands get no answer. The text is captured by value, so the configuration may outlive the
// argument.
FUSEManager::Config FakeConfig(const FakeRoot& root, const std::string& printed = "fusermount3 version: 3.14.0\n")
{
    FUSEManager::Config config;
    config.root = root.folder.Path();
    config.rootHelper = "/usr/libexec/tarnwell/tarnwell-root-helper";
    config.run = [printed](const std::vector<std::string>& argv) -> std::optional<std::string> {
        if (argv.size() == 2 && argv[1] == "-V")
            return printed;
        return std::nullopt;
    };
    return config;
}

}  // namespace

TEST(FUSEManager, OsCodeAndInstalledVersionAreReadAsTheyArePrinted)
{
    // The code is the major and minor number written side by side: 6.1 gives 61, 5.10 gives 510
    // and 10.15 gives 1015. Whatever follows is ignored, and a release without two leading numbers
    // gives 0.
    struct Row {
        const char* release;
        uint64_t code;
    } rows[] = {{"6.1.0-18-amd64", 61}, {"5.10.0", 510}, {"6.10.3", 610}, {"10.15", 1015},
                {"6", 0},               {"", 0},         {"x.y", 0}};
    for (const Row& row : rows)
        EXPECT_EQ(OSCodeFromRelease(row.release), row.code) << row.release;
    EXPECT_EQ(VersionFromFusermountOutput("fusermount3 version: 3.14.0\n"), "3.14.0");
    EXPECT_EQ(VersionFromFusermountOutput("fusermount version: 2.9.9\n"), "2.9.9");
    // A suffix makes the whole version unreadable; it is not cut back to 3.14.0.
    EXPECT_EQ(VersionFromFusermountOutput("version: 3.14.0-rc1"), "");
    EXPECT_EQ(VersionFromFusermountOutput("no version here"), "");
}

TEST(FUSEManager, TheAnswerNeedsAllThreeKeysAsTheyShouldBe)
{
    // Each refused row breaks one rule: a key is missing, a value is not a string, the update
    // address is not https, a version part is not a number, the object sits inside an array, or
    // the text is not JSON.
    struct Row {
        const char* body;
        bool answer;
    } rows[] = {
        {R"({"ver":"3.14.0","updateURL":"https://h/u","originalURL":"https://h/o"})", true},
        {R"({"ver":"3.14.0","updateURL":"https://h/u"})", false},
        {R"({"ver":"3.14.0","updateURL":"https://h/u","originalURL":5})", false},
        {R"({"ver":3.14,"updateURL":"https://h/u","originalURL":"https://h/o"})", false},
        {R"({"ver":"3.14.0","updateURL":"http://h/u","originalURL":"https://h/o"})", false},
        {R"({"ver":"3.14.x","updateURL":"https://h/u","originalURL":"https://h/o"})", false},
        {R"([{"ver":"3.14.0","updateURL":"https://h/u","originalURL":"https://h/o"}])", false},
        {"not json", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ParseFUSEVersion(row.body).has_value(), row.answer) << row.body;
}

TEST(FUSEManager, HereFuseIsUsableWithTheVersionFusermount3Prints)
{
    FUSEManager::Config config;
    config.rootHelper = "/unused";
    FUSEManager manager(config);
    // Asks the real fusermount3 directly, so the manager's version can be compared with an
    // independent reading on any machine.
    TaskWrapper printed = TaskWrapper::runTaskAtLaunchPath("/usr/bin/fusermount3", {"-V"});
    if (!printed.launched() || access("/dev/fuse", F_OK) != 0)
        GTEST_SKIP() << "this machine has no FUSE";
    EXPECT_TRUE(manager.isFuseUsable());
    EXPECT_TRUE(manager.isFuseListed());
    EXPECT_EQ(manager.currentVersion(), VersionFromFusermountOutput(printed.response.value_or("")));
    // 1.0.0 is what the manager reports when it finds no installed version, so getting it here
    // would mean the real output was not understood.
    EXPECT_NE(manager.currentVersion(), "1.0.0");
    EXPECT_GT(manager.ostype(), 0u);
}

TEST(FUSEManager, AFakeRootLacksWhatItLacks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node and a setuid-root file needs root";
    // The version and the usable state fail separately. Without the device or the listing, 3.14.0
    // is still reported but FUSE is unusable; without a setuid fusermount3 the version falls back
    // to 1.0.0 as well.
    struct Row {
        const char* what;
        bool devFuse, listed, fusermount, setuid;
        bool usable;
        const char* installed;
    } rows[] = {
        {"everything", true, true, true, true, true, "3.14.0"},
        {"no /dev/fuse", false, true, true, true, false, "3.14.0"},
        {"fuse not listed", true, false, true, true, false, "3.14.0"},
        {"no fusermount3", true, true, false, false, false, "1.0.0"},
        {"fusermount3 not setuid", true, true, true, false, false, "1.0.0"},
    };
    for (const Row& row : rows) {
        FakeRoot root;
        root.Build(row.devFuse, row.listed, row.fusermount, row.setuid);
        FUSEManager manager(FakeConfig(root));
        EXPECT_EQ(manager.isFuseUsable(), row.usable) << row.what;
        EXPECT_EQ(manager.currentVersion(), row.installed) << row.what;
    }
    // libfuse.so.2 must load too.
    FakeRoot root;
    // Everything else is in place, so the library path, which does not exist in this tree, is the
    // only reason left for the answer to be false.
    root.Build(true, true, true, true);
    FUSEManager::Config config = FakeConfig(root);
    config.libfuse = root.Path("/usr/lib/libfuse.so.2");
    EXPECT_FALSE(FUSEManager(config).isFuseUsable());
    // Output that names no version reads as no FUSE installed.
    EXPECT_EQ(FUSEManager(FakeConfig(root, "fusermount3: unknown option\n")).currentVersion(), "1.0.0");
}

TEST(FUSEManager, TheServerIsAskedForThisKernelAndANewerVersionIsAnUpdate)
{
    updatetest::HttpsServer server;
    if (!server.Ready())
        GTEST_SKIP() << "no test HTTPS server";
    FakeRoot root;
    // The installed version counts only with a setuid-root fusermount3, which a test without root
    // cannot make. That is why the update flag is compared further down for root only.
    root.Build(false, false, true, geteuid() == 0);
    FUSEManager::Config config = FakeConfig(root);
    config.baseAddress = server.Base();
    config.caFile = server.CaFile();
    FUSEManager manager(config);
    // Version parts compare as numbers against the installed 3.14.0: 3.14.10 is newer, and 3.9.2
    // is older although it would sort later as text. The last row lacks originalURL, so its higher
    // number yields neither a version nor an update.
    struct Row {
        nlohmann::json answer;
        bool needed;
        bool version;
    } rows[] = {
        {{{"ver", "3.14.0"}, {"updateURL", "https://h/u"}, {"originalURL", "https://h/o"}}, false, true},
        {{{"ver", "3.14.10"}, {"updateURL", "https://h/u"}, {"originalURL", "https://h/o"}}, true, true},
        {{{"ver", "3.9.2"}, {"updateURL", "https://h/u"}, {"originalURL", "https://h/o"}}, false, true},
        {{{"ver", "3.15.0"}, {"updateURL", "https://h/u"}}, false, false},
    };
    for (const Row& row : rows) {
        server.RouteJson("/fuse/request.php", row.answer);
        // Drops the requests of earlier rows, so the comparison below proves that this check sent
        // exactly one.
        server.ClearRequests();
        bool called = false;
        manager.checkNewVersion([&](bool needed, const std::optional<FUSEVersion>& version) {
            called = true;
            if (geteuid() == 0) {
                EXPECT_EQ(needed, row.needed) << row.answer.dump();
            }
            EXPECT_EQ(version.has_value(), row.version) << row.answer.dump();
        });
        // The callback must have run by the time checkNewVersion returns; it also writes to locals
        // of this loop by reference.
        EXPECT_TRUE(called);
        EXPECT_EQ(server.Requests(),
                  std::vector<std::string>{"GET /fuse/request.php?os=" + std::to_string(manager.ostype())});
    }
    // Nothing installed reads "1.0.0": any version above is an update.
    FakeRoot bare;
    bare.Build(false, false, false, false);
    FUSEManager::Config bareConfig = FakeConfig(bare);
    bareConfig.baseAddress = server.Base();
    bareConfig.caFile = server.CaFile();
    server.RouteJson("/fuse/request.php", {{"ver", "3.10.4"}, {"updateURL", "https://h/u"}, {"originalURL", "https://h/o"}});
    FUSEManager(bareConfig).checkNewVersion([](bool needed, const std::optional<FUSEVersion>&) { EXPECT_TRUE(needed); });
}

TEST(FUSEManager, InstallingRunsTheHelperVerbsAsAdministrator)
{
    // load-fuse follows only when install-fuse finished with status 0 and the tree still does not
    // list fuse. A dismissed, denied or failed install must end after the first verb.
    struct Row {
        const char* what;
        bool listedAfterwards;
        platform::PrivilegedResult::Outcome outcome;
        int status;
        FUSEManager::InstallOutcome expected;
        std::vector<std::string> verbs;
    } rows[] = {
        {"loaded by the package", true, platform::PrivilegedResult::Outcome::Finished, 0,
         FUSEManager::InstallOutcome::Installed, {"install-fuse"}},
        {"module still to load", false, platform::PrivilegedResult::Outcome::Finished, 0,
         FUSEManager::InstallOutcome::Installed, {"install-fuse", "load-fuse"}},
        {"dismissed", false, platform::PrivilegedResult::Outcome::Dismissed, 126, FUSEManager::InstallOutcome::Refused,
         {"install-fuse"}},
        {"denied", false, platform::PrivilegedResult::Outcome::NotAuthorized, 127, FUSEManager::InstallOutcome::Refused,
         {"install-fuse"}},
        {"unsupported here", false, platform::PrivilegedResult::Outcome::Finished, 4,
         FUSEManager::InstallOutcome::Failed, {"install-fuse"}},
    };
    for (const Row& row : rows) {
        FakeRoot root;
        // The tree does not change during the install, so this listing is what the manager finds
        // once the helper has returned.
        root.Build(false, row.listedAfterwards, false, false);
        auto runner = std::make_shared<FakeRunner>();
        // The runner gives this same answer to each call, so in the second row load-fuse succeeds
        // too.
        runner->Answer(row.outcome, row.status);
        FUSEManager::Config config = FakeConfig(root);
        config.runner = runner;
        EXPECT_EQ(FUSEManager(config).installSilently(), row.expected) << row.what;
        std::vector<std::vector<std::string>> calls = runner->Calls();
        // Stops the test on a mismatch, because the loop below uses the index of calls on
        // row.verbs.
        ASSERT_EQ(calls.size(), row.verbs.size()) << row.what;
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i], (std::vector<std::string>{"/usr/libexec/tarnwell/tarnwell-root-helper", row.verbs[i]}));
    }
}
