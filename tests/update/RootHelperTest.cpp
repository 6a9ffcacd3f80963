/*
 * Exercises the root helper's verbs, mostly through RunVerb with a Config whose tools, key, work
 * folder and caller are chosen by the test. A stub records each tool call and answers from preset
 * fields, so a case can tell both the exit code and how far the helper got before it stopped. One
 * test swaps the stub for the real dpkg on a scratch database, and another starts the built
 * program itself. The fixture needs root, and without it the tests are skipped.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "RootHelper.h"
#include "TaskWrapper.h"
#include "UpdateTestSupport.h"

using roothelper::Config;
using roothelper::ToolResult;
using updatetest::ListTree;
using updatetest::ReadFile;
using updatetest::SigningKey;
using updatetest::TempFolder;
using updatetest::WriteFile;

namespace {

// Tools that record their argument vectors and answer from a script instead of running.
struct StubTools {
    // The defaults describe an acceptable update. 1.2.10 must count as newer than 1.2.9, which a
    // plain text comparison would get wrong because '1' sorts before '9'. The installed field
    // holds a state word, a tab and a version.
    std::string name = "tarnwell", version = "1.2.10", installed = "installed\t1.2.9";
    // Exit statuses reported for dpkg-query and dpkg; the other tools report 0.
    int installedStatus = 0, dpkgStatus = 0;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> log;

    // Records the call before answering, so a tool that is made to fail still shows up in calls.
    // The answer is picked by the path in argv[0], which must match the paths set in StubConfig.
    ToolResult operator()(const std::vector<std::string>& argv)
    {
        calls.push_back(argv);
        const std::string& tool = argv[0];
        if (tool == "/stub/dpkg-deb")
            return {true, 0, (argv.back() == "Package" ? name : version) + "\n"};
        // A non-zero status comes with empty output, which is how the cases play a package that is
        // not installed.
        if (tool == "/stub/dpkg-query")
            return {true, installedStatus, installedStatus == 0 ? installed + "\n" : ""};
        if (tool == "/stub/dpkg")
            return {true, dpkgStatus, ""};
        return {true, 0, ""};
    }
    // Compares the tool path only; arguments are checked through calls directly.
    bool Called(const std::string& tool) const
    {
        for (const auto& call : calls) {
            if (call[0] == tool)
                return true;
        }
        return false;
    }
};

// Gives each test its own folder, a signed package file and two keys. The helper is configured
// with the public half of m_key; m_otherKey serves to make a well-formed signature that must not
// be accepted.
class RootHelper : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so the bodies can chown files
        // and rely on being uid 0.
        if (geteuid() != 0)
            GTEST_SKIP() << "the helper's checks are those of root";
        m_work = m_folder.File("work");
        m_deb = m_folder.File("update.deb");
        // The content need not be a real archive, since the stub answers for dpkg-deb. Its 5000
        // filler bytes put it above the cap of 1000 that one case sets.
        WriteFile(m_deb, "!<arch>\n pretend this is a package " + std::string(5000, 'p'));
        ASSERT_TRUE(m_key.SignFile(m_deb, m_deb + ".sig"));
    }
    // The callbacks hold a reference to tools, so tools must outlive the returned Config and every
    // copy of it.
    Config StubConfig(StubTools& tools)
    {
        Config config;
        config.dpkg = "/stub/dpkg";
        config.dpkgDeb = "/stub/dpkg-deb";
        config.dpkgQuery = "/stub/dpkg-query";
        // A path that exists, because a missing apt-get is expected to end in kUnsupported before
        // any tool is run. The call itself still goes to the stub.
        config.aptGet = "/bin/true";
        config.modprobe = "/bin/true";
        config.workBase = m_work;
        config.publicKey = m_key.PublicKey();
        config.hasPublicKey = true;
        // Matches the owner of the files the test creates as root; a case that changes this uid
        // makes the same package somebody else's.
        config.invokingUid = 0;
        config.run = [&tools](const std::vector<std::string>& argv) { return tools(argv); };
        config.log = [&tools](const std::string& line) { tools.log.push_back(line); };
        return config;
    }
    TempFolder m_folder{"tw-helper"};
    SigningKey m_key, m_otherKey;
    std::string m_work, m_deb;
};

}  // namespace

TEST_F(RootHelper, InstallPackageRefusesBadInputBeforeDpkgRuns)
{
    std::string sig = m_deb + ".sig";
    std::string flipped = m_folder.File("flipped.deb"), shortSig = m_folder.File("short.sig"),
                otherSig = m_folder.File("other.sig"), link = m_folder.File("link.deb"),
                linkSig = m_folder.File("link.sig"), foreign = m_folder.File("foreign.deb"),
                fifo = m_folder.File("fifo.deb"), dir = m_folder.File("dir.deb");
    std::string bytes = ReadFile(m_deb);
    // Changes a single bit in the middle and leaves the length alone, so only the signature check
    // can notice it.
    bytes[bytes.size() / 2] ^= 0x01;
    WriteFile(flipped, bytes);
    // A valid signature cut short by its end, to show that the length is checked and a prefix is
    // not enough.
    WriteFile(shortSig, ReadFile(sig).substr(0, 63));
    WriteFile(otherSig, m_otherKey.Sign(ReadFile(m_deb)));
    symlink(m_deb.c_str(), link.c_str());
    symlink(sig.c_str(), linkSig.c_str());
    WriteFile(foreign, ReadFile(m_deb));
    // The bytes and the signature stay valid; only the owner differs from the invoking uid 0.
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    mkfifo(fifo.c_str(), 0600);
    mkdir(dir.c_str(), 0700);

    // Each case starts from the acceptable defaults and changes one thing through args or setup,
    // so the exit code can be put down to that change. dpkgDebRuns marks how far the helper got:
    // false means it stopped before reading the package's fields, true means the file passed and
    // its name or version decided. For example, the state "config-files" with version 9.0 is
    // accepted although 9.0 is above 1.2.10, because nothing is installed.
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::function<void(StubTools&, Config&)> setup;
        int exitCode;
        bool dpkgDebRuns;
    } rows[] = {
        {"signed and newer", {"install-package", m_deb, sig}, nullptr, roothelper::kOk, true},
        {"not installed yet", {"install-package", m_deb, sig}, [](StubTools& t, Config&) { t.installedStatus = 1; },
         roothelper::kOk, true},
        {"installed only as config files", {"install-package", m_deb, sig},
         [](StubTools& t, Config&) { t.installed = "config-files\t9.0"; }, roothelper::kOk, true},
        {"no signature file", {"install-package", m_deb, m_folder.File("none.sig")}, nullptr, roothelper::kRefused,
         false},
        {"signature of 63 bytes", {"install-package", m_deb, shortSig}, nullptr, roothelper::kRefused, false},
        {"signature by another key", {"install-package", m_deb, otherSig}, nullptr, roothelper::kRefused, false},
        {"one flipped byte", {"install-package", flipped, sig}, nullptr, roothelper::kRefused, false},
        {"package is a symbolic link", {"install-package", link, sig}, nullptr, roothelper::kRefused, false},
        {"signature is a symbolic link", {"install-package", m_deb, linkSig}, nullptr, roothelper::kRefused, false},
        {"package of another user", {"install-package", foreign, sig}, nullptr, roothelper::kRefused, false},
        {"package of root asked by a user", {"install-package", m_deb, sig},
         [](StubTools&, Config& c) { c.invokingUid = 4242; }, roothelper::kRefused, false},
        {"package is a FIFO", {"install-package", fifo, sig}, nullptr, roothelper::kRefused, false},
        {"package is a folder", {"install-package", dir, sig}, nullptr, roothelper::kRefused, false},
        {"relative path", {"install-package", "update.deb", sig}, nullptr, roothelper::kRefused, false},
        {"over the size cap", {"install-package", m_deb, sig}, [](StubTools&, Config& c) { c.maxPackageBytes = 1000; },
         roothelper::kRefused, false},
        {"no key built in", {"install-package", m_deb, sig}, [](StubTools&, Config& c) { c.hasPublicKey = false; },
         roothelper::kRefused, false},
        {"wrong package name", {"install-package", m_deb, sig}, [](StubTools& t, Config&) { t.name = "tarnwell-evil"; },
         roothelper::kRefused, true},
        {"older than installed", {"install-package", m_deb, sig}, [](StubTools& t, Config&) { t.version = "1.2.5"; },
         roothelper::kRefused, true},
        {"same as installed", {"install-package", m_deb, sig}, [](StubTools& t, Config&) { t.version = "1.2.9"; },
         roothelper::kRefused, true},
        {"version that is not one", {"install-package", m_deb, sig},
         [](StubTools& t, Config&) { t.version = "1.2.10-1"; }, roothelper::kRefused, true},
        {"installed version that is not one", {"install-package", m_deb, sig},
         [](StubTools& t, Config&) { t.installed = "installed\t1.2.9+local"; }, roothelper::kRefused, true},
        {"dpkg fails", {"install-package", m_deb, sig}, [](StubTools& t, Config&) { t.dpkgStatus = 1; },
         roothelper::kToolFailed, true},
        {"unknown verb", {"remove-package", m_deb}, nullptr, roothelper::kUsage, false},
        {"no verb", {}, nullptr, roothelper::kUsage, false},
        {"too few arguments", {"install-package", m_deb}, nullptr, roothelper::kUsage, false},
        {"too many arguments", {"install-package", m_deb, sig, "--force-all"}, nullptr, roothelper::kUsage, false},
        {"arguments to install-fuse", {"install-fuse", "evil-package"}, nullptr, roothelper::kUsage, false},
        {"arguments to load-fuse", {"load-fuse", "-r"}, nullptr, roothelper::kUsage, false},
    };
    for (const Row& row : rows) {
        // A new stub and Config for each case, so neither recorded calls nor changed settings
        // carry over.
        StubTools tools;
        Config config = StubConfig(tools);
        if (row.setup)
            row.setup(tools, config);
        int code = roothelper::RunVerb(row.args, config);
        EXPECT_EQ(code, row.exitCode) << row.what << ": " << (tools.log.empty() ? "" : tools.log.back());
        EXPECT_EQ(tools.Called("/stub/dpkg-deb"), row.dpkgDebRuns) << row.what;
        // A failing dpkg counts too: kToolFailed means it was started and answered with an error,
        // unlike kRefused, where it must not have been called.
        bool installs = row.exitCode == roothelper::kOk || row.exitCode == roothelper::kToolFailed;
        EXPECT_EQ(tools.Called("/stub/dpkg"), installs) << row.what;
        if (installs) {
            // dpkg is expected to be the last tool called, after the queries that decide whether
            // it may run.
            const auto& call = tools.calls.back();
            ASSERT_EQ(call.size(), 3u);
            EXPECT_EQ(call[1], "-i");
            // dpkg gets root's own copy in a fresh folder, never the user's file.
            EXPECT_EQ(call[2].rfind(m_work + "/update.", 0), 0u) << call[2];
        }
        // Whatever happened, no copy stays behind.
        EXPECT_TRUE(ListTree(m_work).empty()) << row.what;
    }
    // The work folder itself stays after the runs and must belong to root with mode 0700, so that
    // other users can neither reach nor swap the copy handed to dpkg.
    struct stat st;
    ASSERT_EQ(stat(m_work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(RootHelper, ANodeThatIsNotARegularFileIsRefusedWithoutBeingOpened)
{
    // Opening is already an act for a FIFO (it wakes a waiting writer) or a device: the helper
    // looks at what a path names before it opens anything for reading.
    const std::string sig = m_deb + ".sig", fifo = m_folder.File("fifo.deb");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without IN_NONBLOCK the read at the end would wait forever in the good case, when no event
    // has arrived.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    // The FIFO stands once in the package's place and once in the signature's, because both paths
    // are opened by the helper.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"install-package", fifo, sig}, {"install-package", m_deb, fifo}}) {
        StubTools tools;
        EXPECT_EQ(roothelper::RunVerb(args, StubConfig(tools)), roothelper::kRefused) << args[1] << " " << args[2];
        EXPECT_FALSE(tools.Called("/stub/dpkg-deb"));
    }
    char events[4096];
    // An open would have queued an event and made read return its size; with an empty queue it
    // returns -1.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the FIFO was opened";
    close(watch);
}

TEST_F(RootHelper, FuseVerbsRunFixedArgumentVectors)
{
    // Both verbs share this stub, so calls holds their vectors in the order they were run.
    StubTools tools;
    Config config = StubConfig(tools);
    EXPECT_EQ(roothelper::RunVerb({"install-fuse"}, config), roothelper::kOk);
    EXPECT_EQ(roothelper::RunVerb({"load-fuse"}, config), roothelper::kOk);
    ASSERT_EQ(tools.calls.size(), 2u);
    // Only the first word comes from the Config. The rest is fixed by the helper, with --no-remove
    // so that apt-get stops rather than remove packages.
    EXPECT_EQ(tools.calls[0], (std::vector<std::string>{"/bin/true", "install", "-y", "--no-remove", "fuse3", "libfuse2"}));
    EXPECT_EQ(tools.calls[1], (std::vector<std::string>{"/bin/true", "fuse"}));

    StubTools elsewhere;
    Config other = StubConfig(elsewhere);
    // With no apt-get at the configured path the verb must give up before calling a tool and leave
    // the reason in the log.
    other.aptGet = "/nonexistent/apt-get";
    EXPECT_EQ(roothelper::RunVerb({"install-fuse"}, other), roothelper::kUnsupported);
    EXPECT_TRUE(elsewhere.calls.empty());
    ASSERT_FALSE(elsewhere.log.empty());
    EXPECT_NE(elsewhere.log.back().find("unsupported"), std::string::npos);

    // The real runner hands the tools a clean environment.
    setenv("TW_CALLER_SECRET", "x", 1);
    // RunTool starts a real process here, not the stub. Comparing the full output shows that
    // nothing beyond these three variables is passed on.
    ToolResult env = roothelper::RunTool({"/usr/bin/env"});
    unsetenv("TW_CALLER_SECRET");
    EXPECT_EQ(env.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\nDEBIAN_FRONTEND=noninteractive\n");
}

TEST_F(RootHelper, RealDpkgInstallsASignedNewerPackageIntoAScratchRoot)
{
    std::string admin = m_folder.File("admin"), inst = m_folder.File("inst");
    // dpkg expects these folders in its database directory, and the parents have to be made before
    // their children.
    for (const std::string& d : {admin, admin + "/updates", admin + "/info", inst})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // An empty status file is a database with no packages, so the first install has no older
    // version to be compared with.
    WriteFile(admin + "/status", "");
    Config config;
    // These options keep dpkg's database, installed files and log away from the machine's own.
    // config.run is left at its default, so the real tools are used.
    config.dpkgOptions = {"--admindir=" + admin, "--instdir=" + inst, "--log=/dev/null"};
    config.dpkgQueryOptions = {"--admindir=" + admin};
    config.workBase = m_work;
    config.publicKey = m_key.PublicKey();
    config.hasPublicKey = true;
    config.invokingUid = 0;
    std::vector<std::string> log;
    config.log = [&](const std::string& line) { log.push_back(line); };

    std::string v10 = updatetest::MakeDeb(m_folder.Path(), "tarnwell", "1.2.10");
    std::string v9 = updatetest::MakeDeb(m_folder.Path(), "tarnwell", "1.2.9");
    // Version 2.0 is above the installed 1.2.10, so a refusal cannot be blamed on an old version.
    std::string wrong = updatetest::MakeDeb(m_folder.Path(), "tarnwell-other", "2.0");
    ASSERT_FALSE(v10.empty());
    // All three carry a valid signature by the configured key, which leaves version and name as
    // the only grounds for refusal.
    for (const std::string& deb : {v10, v9, wrong})
        ASSERT_TRUE(m_key.SignFile(deb, deb + ".sig"));

    // This must come first: it puts 1.2.10 in the database, and the refusal of 1.2.9 below depends
    // on it.
    EXPECT_EQ(roothelper::RunVerb({"install-package", v10, v10 + ".sig"}, config), roothelper::kOk)
        << (log.empty() ? "" : log.back());
    EXPECT_EQ(ReadFile(inst + "/usr/share/tarnwell/version"), "1.2.10\n");
    // An older signed package is refused; so is a signed package of another name.
    EXPECT_EQ(roothelper::RunVerb({"install-package", v9, v9 + ".sig"}, config), roothelper::kRefused);
    EXPECT_EQ(roothelper::RunVerb({"install-package", wrong, wrong + ".sig"}, config), roothelper::kRefused);
    EXPECT_EQ(ReadFile(inst + "/usr/share/tarnwell/version"), "1.2.10\n");
    EXPECT_EQ(access((inst + "/usr/share/tarnwell-other").c_str(), F_OK), -1);
    // Asks the scratch database too, since the installed file alone would not show that dpkg
    // recorded the version.
    TaskWrapper query =
        TaskWrapper::runTaskAtLaunchPath("/usr/bin/dpkg-query", {"--admindir=" + admin, "-W", "-f=${Version}", "tarnwell"});
    EXPECT_EQ(query.response, "1.2.10");
    EXPECT_TRUE(ListTree(m_work).empty());
}

#ifdef TW_ROOT_HELPER_PROGRAM
TEST_F(RootHelper, TheProgramRefusesWhatItDoesNotKnowAndUsersWithoutRoot)
{
    // Runs the built program, so these exit codes come from its own main and built-in
    // configuration and not from a Config of the test.
    struct Row {
        std::vector<std::string> args;
        int exitCode;
    } rows[] = {
        {{}, roothelper::kUsage},
        {{"install-packages", m_deb, m_deb + ".sig"}, roothelper::kUsage},
        {{"install-package", m_deb}, roothelper::kUsage},
        {{"load-fuse", "now"}, roothelper::kUsage},
        {{"install-package", m_folder.File("missing.deb"), m_deb + ".sig"}, roothelper::kRefused},
    };
    for (const Row& row : rows) {
        TaskWrapper run = TaskWrapper::runTaskAtLaunchPath(TW_ROOT_HELPER_PROGRAM, row.args);
        EXPECT_EQ(run.terminationStatus, row.exitCode)
            << (row.args.empty() ? "" : row.args[0]) << run.errorMessage.value_or("");
    }
    // Started without root (no pkexec), it does nothing at all.
    TaskWrapper user = TaskWrapper::runTaskAtLaunchPath(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", TW_ROOT_HELPER_PROGRAM, "load-fuse"});
    // load-fuse without arguments is valid, so kRefused and not kUsage shows that the missing root
    // rights were the reason.
    EXPECT_EQ(user.terminationStatus, roothelper::kRefused) << user.errorMessage.value_or("");
}
#endif
