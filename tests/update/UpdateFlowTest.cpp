/*
 * Drives UpdateFlow against a local HTTPS server: a test publishes an update answer and perhaps a
 * signed package as routes, starts a check, lets the Qt event loop run until a window, alert or
 * callback turns up, and compares what was recorded. Alerts, opened addresses and install results
 * go into vectors in the fixture, and privileged commands go to a FakeRunner that logs them. The
 * server lives for the whole suite, so its routes and request log are reset before each test,
 * while settings, cache folder and signing key are new each time. Options() passes raw pointers to
 * fixture members, so a flow has to end before they do.
 */
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "FakeRunner.h"
#include "PellorKit.h"
#include "SettingsStore.h"
#include "UI/PLKButton.h"
#include "UpdateFlow.h"
#include "UpdateTestSupport.h"

using updatetest::HttpsServer;
using updatetest::ListTree;
using updatetest::TempFolder;

namespace {

// Expected as the first element of the recorded command lines. The manager and the FUSE
// configuration get the same value, so package and FUSE installs can be checked alike.
const char* const kHelper = "/usr/libexec/tarnwell/tarnwell-root-helper";

// One call of the alert callback, stored in call order so that a test can check both the texts and
// how often the user was asked.
struct Alert {
    QString message, informative;
    QStringList buttons;
};

class UpdateFlowTest : public testing::Test {
protected:
    // Starting the server creates certificates and spawns a Python process, which is too slow to
    // repeat for each test.
    static void SetUpTestSuite() { s_server = new HttpsServer; }
    static void TearDownTestSuite()
    {
        // Deleting the object kills the server process and removes its folder, so nothing outlives
        // the suite.
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests can use the server
        // and m_manager without checking them again.
        if (!s_server->Ready())
            GTEST_SKIP() << "no test HTTPS server (python3 and openssl are needed)";
        // The server outlives a single test. Without this reset, routes and logged requests of the
        // previous test would leak into the exact comparisons below.
        s_server->SetRoutes(nlohmann::json::object());
        s_server->ClearRequests();
        // Sends downloads into the temporary folder, where the tests later look for leftovers
        // under cache/Tarnwell. The variable belongs to the whole process, so each test sets it to
        // its own folder.
        setenv("XDG_CACHE_HOME", m_folder.File("cache").c_str(), 1);
        m_settings = std::make_shared<platform::SettingsStore>(m_folder.File("config/Tarnwell/defaults.json"));
        // The address can't be a constant, because the port is known only once the server has
        // started.
        m_settings->SetString("DOWNLOAD_SERVER_URL", s_server->Base());
        m_runner = std::make_shared<FakeRunner>();
        m_manager = std::make_unique<PellorManager>();
        m_manager->setSettingsStore(m_settings);
        m_manager->setPrivilegedRunner(m_runner);
        m_manager->setRootHelperPath(kHelper);
        // Packages signed with m_key match this public key. A test that wants a refused signature
        // signs with a different SigningKey.
        m_manager->setPackagePublicKey(m_key.PublicKey());
        m_manager->setCaFile(QString::fromStdString(s_server->CaFile()));
    }
    // Takes the manager, settings and runner as they are at the time of the call. A test that
    // replaces m_manager or m_runner must do so first, or the flow would work with the old object.
    UpdateFlow::Options Options(const char* current = "1.2.9")
    {
        UpdateFlow::Options options;
        options.manager = m_manager.get();
        options.settings = m_settings.get();
        options.currentVersion = current;
        QImage icon(96, 96, QImage::Format_ARGB32);
        icon.fill(QColor(0x17, 0x9B, 0xF7));
        options.icon = icon;
        // Keeps the pause before the window short. The test that measures the pause sets its own
        // value.
        options.delayMs = 20;
        // Records the alert and answers it at once, inside the call, so no dialog opens and no
        // test has to click one. An alert without an answer function is only recorded.
        options.alert = [this](const QString& message, const QString& informative, const QStringList& buttons,
                               std::function<void(int)> answer) {
            m_alerts.push_back({message, informative, buttons});
            if (answer)
                answer(m_alertAnswer);
        };
        options.openUrl = [this](const QUrl& url) { m_opened.push_back(url.toString().toStdString()); };
        options.installed = [this](bool installed) { m_installs.push_back(installed); };
        FUSEManager::Config fuse;
        // This folder is not created, so flows with these options are meant to find no FUSE,
        // whatever the machine has installed. The test for usable FUSE replaces options.fuse.
        fuse.root = m_folder.File("no-such-root");
        fuse.baseAddress = s_server->Base();
        fuse.caFile = s_server->CaFile();
        fuse.runner = m_runner;
        fuse.rootHelper = kHelper;
        options.fuse = std::make_shared<FUSEManager>(fuse);
        return options;
    }
    void Answer(const nlohmann::json& answer) { s_server->RouteJson("/update/check-for-updates.php", answer); }
    // Builds, signs and publishes a package and returns its address. The signature is made before
    // change runs, so altering only the bytes leaves a signature that no longer fits. The address
    // contains the version but not the name: tarnwell-extra 1.2.10 is still served as
    // /dl/tarnwell_1.2.10.deb. The files on disk have fixed names, so a second call also replaces
    // what earlier routes deliver.
    std::string ServePackage(const std::string& name, const std::string& version,
                             std::function<void(std::string&, std::string&)> change = {})
    {
        std::string deb = updatetest::MakeDeb(m_folder.Path(), name, version);
        std::string bytes = updatetest::ReadFile(deb), signature = m_key.Sign(bytes);
        if (change)
            change(bytes, signature);
        updatetest::WriteFile(m_folder.File("served.deb"), bytes);
        updatetest::WriteFile(m_folder.File("served.deb.sig"), signature);
        s_server->Route("/dl/tarnwell_" + version + ".deb", {{"body_file", m_folder.File("served.deb")}});
        s_server->Route("/dl/tarnwell_" + version + ".deb.sig", {{"body_file", m_folder.File("served.deb.sig")}});
        return s_server->Url("/dl/tarnwell_" + version + ".deb");
    }
    // Returns null when the time runs out. The result of the wait is dropped because the pointer
    // tells the caller the same.
    PellorWindowController* WaitForWindow(int ms = 3000)
    {
        (void)QTest::qWaitFor([&] { return m_manager->currentWindowController() != nullptr; }, ms);
        return m_manager->currentWindowController();
    }

    static HttpsServer* s_server;
    // Declared before the other per-test members and so destroyed after them: the folder is still
    // there while the manager, runner and settings are torn down.
    TempFolder m_folder{"tw-flow"};
    updatetest::SigningKey m_key;
    std::shared_ptr<platform::SettingsStore> m_settings;
    std::shared_ptr<FakeRunner> m_runner;
    std::unique_ptr<PellorManager> m_manager;
    std::vector<Alert> m_alerts;
    // The value passed to the alert's answer function, not an index into the buttons: for
    // "Install" and "Not Now", 1 means Install and 0 means Not Now.
    int m_alertAnswer = 1;
    std::vector<std::string> m_opened;
    std::vector<bool> m_installs;
};
HttpsServer* UpdateFlowTest::s_server = nullptr;

}  // namespace

TEST_F(UpdateFlowTest, ANewerVersionShowsTheWindowASecondLaterAndItsButtonsAct)
{
    // The pair 1.2.9 and 1.2.10 also tells numeric from text comparison, since as text "1.2.10"
    // sorts before "1.2.9" and no update would be found. There is no fuflag, so the user is asked.
    Answer({{"ver", "1.2.10"}, {"durl", "https://example.invalid/download/tarnwell.html"}, {"notes", "One\nTwo"}});
    UpdateFlow::Options options = Options("1.2.9");
    options.delayMs = 1000;
    UpdateFlow flow(options);
    QElapsedTimer clock;
    clock.start();
    flow.check4updates(false);
    PellorWindowController* window = WaitForWindow(5000);
    ASSERT_NE(window, nullptr);
    // Only a lower bound is checked, as a slow machine may take longer than the delay.
    EXPECT_GE(clock.elapsed(), 1000);
    // The whole log is compared, so a second request would fail here too. The pid value 100 is
    // also the settings key under which Skip stores its version.
    EXPECT_EQ(s_server->Requests(), std::vector<std::string>{"GET /update/check-for-updates.php?pid=100"});
    EXPECT_EQ(window->lbName()->text(), "Tarnwell");
    EXPECT_EQ(window->lbVersion()->text(), "Version 1.2.10");
    EXPECT_EQ(window->btnUpdate()->text(), "Update Now");
    EXPECT_EQ(window->btnSkip()->text(), "Skip");
    EXPECT_EQ(window->btnLater()->text(), "Later");
    EXPECT_EQ(window->lbReleaseNotes()->text(), "Release Notes:");

    QTest::mouseClick(window->btnUpdate(), Qt::LeftButton);
    EXPECT_EQ(m_opened, std::vector<std::string>{"https://example.invalid/download/tarnwell.html"});
    // Without fuflag the button only hands the address to openUrl; nothing is installed with
    // privileges.
    EXPECT_TRUE(m_runner->Calls().empty());

    // Later does nothing; Skip stores the version under the product id.
    UpdateFlow again(Options("1.2.9"));
    again.check4updates(false);
    // The window of the earlier check may still be the current one, so waiting for a non-null
    // pointer could end at once. A changed pointer marks the new window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_manager->currentWindowController() != window; }, 3000));
    QTest::mouseClick(m_manager->currentWindowController()->btnLater(), Qt::LeftButton);
    EXPECT_FALSE(m_settings->GetString("100").has_value());
    window = m_manager->currentWindowController();
    again.check4updates(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_manager->currentWindowController() != window; }, 3000));
    QTest::mouseClick(m_manager->currentWindowController()->btnSkip(), Qt::LeftButton);
    EXPECT_EQ(m_settings->GetString("100"), "1.2.10");

    // Skipped: nothing at launch, "No updates found" from the menu.
    window = m_manager->currentWindowController();
    again.check4updates(false);
    // Something that must not happen can't be waited for, so the test allows far more time than
    // the 20 ms delay and a local request need.
    QTest::qWait(500);
    EXPECT_EQ(m_manager->currentWindowController(), window);
    EXPECT_TRUE(m_alerts.empty());
    again.check4updates(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_alerts.empty(); }, 3000));
    EXPECT_EQ(m_alerts[0].message, "No updates found");
    EXPECT_EQ(m_alerts[0].informative, "The current Tarnwell is the latest version");
    EXPECT_EQ(m_alerts[0].buttons, QStringList{"Ok"});
    EXPECT_EQ(m_manager->currentWindowController(), window);
}

TEST_F(UpdateFlowTest, TheSameVersionIsNoUpdateSilentAtLaunch)
{
    Answer({{"ver", "1.2.10"}, {"durl", "https://example.invalid/t.deb"}});
    // Equal versions are the boundary case: only a strictly newer answer counts as an update.
    UpdateFlow flow(Options("1.2.10"));
    flow.check4updates(false);
    QTest::qWait(600);
    EXPECT_EQ(m_manager->currentWindowController(), nullptr);
    EXPECT_TRUE(m_alerts.empty());
    // The argument true stands for a check the user asked for, which gets an alert even when there
    // is nothing new. The earlier check with false stayed silent on the same answer.
    flow.check4updates(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_alerts.size() == 1; }, 3000));
    EXPECT_EQ(m_alerts[0].message, "No updates found");
}

TEST_F(UpdateFlowTest, BadInputNeverInstallsLeavesNoFileAndShowsNoWindowForNoAnswer)
{
    // Both skips and the scratch database come before the table, because each row checks the
    // installed version as well as what the flow reports.
    if (geteuid() != 0)
        GTEST_SKIP() << "the helper's own checks run as root over a scratch dpkg database";
    // The runner hands install-package to the helper's verb code over a scratch database that
    // holds tarnwell 1.2.9.
    ScratchDpkg dpkg(m_key);
    {
        // Installs 1.2.9 through the helper's own verb, so that 1.2.5 is a real downgrade and
        // 1.2.10 a real upgrade for the rows below.
        std::string v9 = updatetest::MakeDeb(dpkg.Folder(), "tarnwell", "1.2.9");
        ASSERT_TRUE(m_key.SignFile(v9, v9 + ".sig"));
        ASSERT_EQ(roothelper::RunVerb({"install-package", v9, v9 + ".sig"}, dpkg.Config()), roothelper::kOk);
        ASSERT_EQ(dpkg.InstalledVersion(), "1.2.9\n");
    }
    m_runner->UseHelper(&dpkg.Config());
    // A well-formed JSON object of 10 << 20 = 10485760 bytes, blanks between two braces, so the
    // syntax gives no reason to stop reading early.
    std::string big(10 << 20, ' ');
    big[0] = '{';
    big.back() = '}';
    updatetest::WriteFile(m_folder.File("big.json"), big);
    // An answer that asks for installation without a window. Rows built on it would install
    // something if the fault they introduce went unnoticed.
    auto forced = [&](const std::string& durl) {
        return nlohmann::json{{"ver", "1.2.10"}, {"durl", durl}, {"fuflag", true}};
    };
    // Changes one bit of the middle byte, for example 0x41 to 0x45. The length stays the same, so
    // only the signature check can notice it.
    auto flip = [](std::string& b, std::string&) { b[b.size() / 2] ^= 0x04; };
    // A well-formed signature over the right bytes, made with a fresh key that the manager doesn't
    // know.
    auto otherKey = [](std::string& b, std::string& s) { s = updatetest::SigningKey().Sign(b); };
    // An Ed25519 signature has 64 bytes; this one lacks the last.
    auto short63 = [](std::string&, std::string& s) { s.resize(63); };

    using Decision = UpdateFlow::Options::Decision;
    // What happens: no answer; an answer with nothing to install; the package refused before
    // the helper; the helper refusing it; installed.
    enum Expect { kNoAnswer, kWindow, kNotVerified, kHelperRefuses, kInstalled };
    // One bad or good input and its outcome. serve runs inside the loop, after the routes were
    // cleared, and not when the table is built.
    struct Row {
        const char* what;
        std::function<void()> serve;
        Expect expect;
        // Gives the manager the unrelated CA, so the server's certificate can't be verified
        // although the answer itself is a valid forced update.
        bool otherCa = false;
    } rows[] = {
        {"malformed JSON", [&] { s_server->Route("/update/check-for-updates.php", {{"body", "{\"ver\": \"1.2.10\","}}); },
         kNoAnswer},
        {"array at top level", [&] { Answer(nlohmann::json::array({forced(ServePackage("tarnwell", "1.2.10"))})); },
         kNoAnswer},
        {"null at top level", [&] { s_server->Route("/update/check-for-updates.php", {{"body", "null"}}); }, kNoAnswer},
        {"ver of the wrong type",
         [&] { Answer({{"ver", 5}, {"durl", ServePackage("tarnwell", "1.2.10")}, {"fuflag", true}}); }, kNoAnswer},
        {"fuflag as text", [&] { Answer({{"ver", "1.2.10"}, {"durl", ServePackage("tarnwell", "1.2.10")}, {"fuflag", "true"}}); },
         kWindow},
        {"durl as an array", [&] { Answer({{"ver", "1.2.10"}, {"durl", nlohmann::json::array()}, {"fuflag", true}}); },
         kNotVerified},
        {"100,000 nested brackets",
         [&] {
             // A parser that calls itself for each level could run out of stack at this depth.
             s_server->Route("/update/check-for-updates.php",
                             {{"body", std::string(100000, '[') + std::string(100000, ']')}});
         },
         kNoAnswer},
        {"a 10 MB answer", [&] { s_server->Route("/update/check-for-updates.php", {{"body_file", m_folder.File("big.json")}}); },
         kNoAnswer},
        {"ver empty", [&] { Answer({{"ver", ""}, {"fuflag", true}}); }, kNoAnswer},
        {"ver abc", [&] { Answer({{"ver", "abc"}, {"fuflag", true}}); }, kNoAnswer},
        {"ver 1..2", [&] { Answer({{"ver", "1..2"}, {"fuflag", true}}); }, kNoAnswer},
        {"ver 1.2.3.4.5", [&] { Answer({{"ver", "1.2.3.4.5"}, {"fuflag", true}}); }, kNoAnswer},
        {"ver 9999999999", [&] { Answer({{"ver", "9999999999"}, {"fuflag", true}}); }, kNoAnswer},
        {"ver with a blank", [&] { Answer({{"ver", "1.2 "}, {"fuflag", true}}); }, kNoAnswer},
        {"redirect to http",
         [&] {
             // The plain address holds a complete forced update, so following the redirect would
             // show up as a Forced decision.
             s_server->Route("/update/check-for-updates.php",
                             {{"status", 302}, {"location", s_server->PlainUrl("/plain-answer")}});
             s_server->RouteJson("/plain-answer", forced(ServePackage("tarnwell", "1.2.10")));
         },
         kNoAnswer},
        {"untrusted certificate", [&] { Answer(forced(ServePackage("tarnwell", "1.2.10"))); }, kNoAnswer, true},
        {"404 with a JSON body",
         [&] {
             // The body would be accepted with status 200, so this row shows that the status
             // counts and not just the body.
             s_server->Route("/update/check-for-updates.php",
                             {{"status", 404}, {"body", forced(ServePackage("tarnwell", "1.2.10")).dump()}});
         },
         kNoAnswer},
        {"package at an http address", [&] { Answer(forced(s_server->PlainUrl("/dl/tarnwell_1.2.10.deb"))); }, kNotVerified},
        {"truncated package",
         [&] {
             std::string url = ServePackage("tarnwell", "1.2.10");
             // Replaces the route ServePackage has just set, so it must come after that call. The
             // announced length is 1000 bytes more than the file has, while file and signature
             // still match: the short transfer itself has to cause the refusal.
             s_server->Route("/dl/tarnwell_1.2.10.deb",
                             {{"body_file", m_folder.File("served.deb")},
                              {"content_length", updatetest::ReadFile(m_folder.File("served.deb")).size() + 1000}});
             Answer(forced(url));
         },
         kNotVerified},
        {"one flipped byte", [&] { Answer(forced(ServePackage("tarnwell", "1.2.10", flip))); }, kNotVerified},
        {"signature by another key", [&] { Answer(forced(ServePackage("tarnwell", "1.2.10", otherKey))); }, kNotVerified},
        {"signature of 63 bytes", [&] { Answer(forced(ServePackage("tarnwell", "1.2.10", short63))); }, kNotVerified},
        {"wrong package name", [&] { Answer(forced(ServePackage("tarnwell-extra", "1.2.10"))); }, kHelperRefuses},
        {"an older signed package", [&] { Answer(forced(ServePackage("tarnwell", "1.2.5"))); }, kHelperRefuses},
        {"a signed newer package", [&] { Answer(forced(ServePackage("tarnwell", "1.2.10"))); }, kInstalled},
    };
    // The rows share one database and each expects 1.2.9 unless it installs. The installing row
    // must therefore stay last, or later rows would find 1.2.10.
    for (const Row& row : rows) {
        s_server->SetRoutes(nlohmann::json::object());
        row.serve();
        // A new manager starts without a window, so one left by an earlier row can't be mistaken
        // for this row's. The runner stays, because it is bound to the scratch database.
        m_manager = std::make_unique<PellorManager>();
        m_manager->setSettingsStore(m_settings);
        m_manager->setPrivilegedRunner(m_runner);
        m_manager->setRootHelperPath(kHelper);
        m_manager->setPackagePublicKey(m_key.PublicKey());
        m_manager->setCaFile(QString::fromStdString(row.otherCa ? s_server->OtherCaFile() : s_server->CaFile()));
        // The runner's log grows over all rows, so only the difference shows whether this row
        // reached the helper.
        size_t callsBefore = m_runner->Calls().size();
        m_installs.clear();
        m_alerts.clear();
        std::vector<Decision> decisions;
        {
            UpdateFlow::Options options = Options("1.2.9");
            options.decided = [&](Decision decision) { decisions.push_back(decision); };
            UpdateFlow flow(options);
            flow.check4updates(false);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !decisions.empty(); }, 10000)) << row.what;
            // The decision comes before the download and install are done. Leaving the block ends
            // the flow, so the result has to be awaited here.
            if (decisions[0] == Decision::Forced) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return !m_installs.empty(); }, 15000)) << row.what;
            }
            // The window opens only after the delay that follows the decision.
            if (decisions[0] == Decision::Window) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return m_manager->currentWindowController() != nullptr; }, 3000));
            }
        }
        // The three package outcomes share the decision Forced, as the package is judged only
        // after the answer has been accepted.
        Decision expected = row.expect == kNoAnswer ? Decision::None
                            : row.expect == kWindow ? Decision::Window
                                                    : Decision::Forced;
        EXPECT_EQ(decisions, std::vector<Decision>{expected}) << row.what;
        bool helperRan = m_runner->Calls().size() > callsBefore;
        EXPECT_EQ(m_manager->currentWindowController() != nullptr, row.expect == kWindow) << row.what;
        // Tells the two kinds of refusal apart: a package that fails verification must not reach
        // the helper at all, while a wrong name or older version is left for the helper to refuse.
        EXPECT_EQ(helperRan, row.expect == kHelperRefuses || row.expect == kInstalled) << row.what;
        EXPECT_EQ(dpkg.InstalledVersion(), row.expect == kInstalled ? "1.2.10\n" : "1.2.9\n") << row.what;
        // A forced update reports exactly once, with true only if it was installed. The other
        // decisions report nothing.
        EXPECT_EQ(m_installs, expected == Decision::Forced ? std::vector<bool>{row.expect == kInstalled}
                                                           : std::vector<bool>{})
            << row.what;
        EXPECT_TRUE(m_alerts.empty()) << row.what;
        // Downloads must be gone after success and failure alike. The first leftover name is
        // printed to show which step left it.
        std::vector<std::string> left = ListTree(m_folder.File("cache/Tarnwell"));
        EXPECT_TRUE(left.empty()) << row.what << ": " << (left.empty() ? "" : left[0]);
        EXPECT_TRUE(ListTree(dpkg.Config().workBase).empty()) << row.what;
    }
}

TEST_F(UpdateFlowTest, AForcedUpdateCallsTheHelperWithExactlyThePackageAndItsSignature)
{
    // fuflag is the number 1 here and still forces the update, whereas the text "true" in the
    // table above leads to a window.
    Answer({{"ver", "1.2.10"}, {"durl", ServePackage("tarnwell", "1.2.10")}, {"fuflag", 1}});
    std::vector<std::string> seen;
    // The files can be examined only during the call, since they are deleted once the update is
    // over.
    m_runner->OnRun([&](const std::vector<std::string>& argv) {
        // While the helper runs, the package and its signature are there, the user's alone.
        for (size_t i = 2; i < argv.size(); ++i) {
            struct stat st;
            // The mask keeps the permission bits together with setuid, setgid and sticky, so 0600
            // means none of those is set either.
            if (stat(argv[i].c_str(), &st) == 0 && (st.st_mode & 07777) == 0600)
                seen.push_back(argv[i]);
        }
    });
    UpdateFlow flow(Options("1.2.9"));
    flow.check4updates(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_installs.empty(); }, 15000));
    std::vector<std::vector<std::string>> calls = m_runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 4u);
    std::string cache = m_folder.File("cache/Tarnwell/");
    EXPECT_EQ(calls[0][0], kHelper);
    EXPECT_EQ(calls[0][1], "install-package");
    // rfind with position 0 matches only at the start, so this tests for the prefix and leaves the
    // rest of the name open.
    EXPECT_EQ(calls[0][2].rfind(cache + "update.", 0), 0u) << calls[0][2];
    EXPECT_EQ(calls[0][3], calls[0][2] + ".sig");
    // Both paths, in argument order, existed with mode 0600 while the helper was called.
    EXPECT_EQ(seen, (std::vector<std::string>{calls[0][2], calls[0][3]}));
    EXPECT_EQ(m_manager->currentWindowController(), nullptr) << "a forced update asks nothing";
    EXPECT_TRUE(ListTree(m_folder.File("cache/Tarnwell")).empty());
}

TEST_F(UpdateFlowTest, WithoutUsableFuseTheOfferAppearsAndInstallCallsTheHelper)
{
    s_server->RouteJson("/fuse/request.php", {{"ver", "3.14.0"}, {"updateURL", "https://h/u"}, {"originalURL", "https://h/o"}});
    struct Row {
        const char* what;
        int answer;
        std::vector<std::string> verbs;
    } rows[] = {{"Install", 1, {"install-fuse", "load-fuse"}}, {"Not Now", 0, {}}};
    for (const Row& row : rows) {
        // A new runner starts with an empty log. It must be in place before Options(), which hands
        // it to the FUSE manager.
        m_runner = std::make_shared<FakeRunner>();
        m_alerts.clear();
        m_alertAnswer = row.answer;
        std::vector<FUSEManager::InstallOutcome> outcomes;
        UpdateFlow::Options options = Options();
        options.fuseInstalled = [&](FUSEManager::InstallOutcome outcome) { outcomes.push_back(outcome); };
        UpdateFlow flow(options);
        flow.checkFuse4updates();
        flow.checkFuse4updates();  // once per launch
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_alerts.empty(); }, 10000)) << row.what;
        EXPECT_EQ(m_alerts[0].message, "Tarnwell needs FUSE to mount drives");
        EXPECT_EQ(m_alerts[0].buttons, (QStringList{"Install", "Not Now"}));
        if (row.answer == 1) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !outcomes.empty(); }, 5000));
        }
        // Leaves time for a second alert or an unwanted helper call to turn up before the counts
        // are taken.
        QTest::qWait(200);
        std::vector<std::vector<std::string>> calls = m_runner->Calls();
        ASSERT_EQ(calls.size(), row.verbs.size()) << row.what;
        // Each call is the helper path and one verb, with nothing else passed, and the install
        // comes before the load.
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i], (std::vector<std::string>{kHelper, row.verbs[i]}));
        EXPECT_EQ(m_alerts.size(), 1u);
        // Two checks on one flow made a single request. The next row builds a new UpdateFlow,
        // which asks again, so the log is cleared for it.
        EXPECT_EQ(s_server->Requests().size(), 1u);
        s_server->ClearRequests();
    }
}

TEST_F(UpdateFlowTest, UsableFuseIsOfferedANewerVersionOnlyOnce)
{
    // The root keeps its default, so unlike in Options() this manager looks at the machine's real
    // FUSE.
    FUSEManager::Config here;
    here.baseAddress = s_server->Base();
    here.caFile = s_server->CaFile();
    here.runner = m_runner;
    here.rootHelper = kHelper;
    auto fuse = std::make_shared<FUSEManager>(here);
    if (!fuse->isFuseUsable())
        GTEST_SKIP() << "FUSE is not usable on this machine";
    std::string installed = fuse->currentVersion();
    struct Row {
        std::string ver;
        bool offered;
    } rows[] = {{installed, false}, {"999.0", true}, {"999.0", false}, {"999.1", true}};
    // The order of the rows matters, because the offered version is kept in m_settings, which they
    // share. 999.0 is offered once and then not again even by a new flow, while 999.1 is newer
    // than the stored version and is offered.
    for (const Row& row : rows) {
        s_server->RouteJson("/fuse/request.php", {{"ver", row.ver}, {"updateURL", "https://h/u"}, {"originalURL", "https://h/o"}});
        m_alerts.clear();
        // The offer is declined each time, which shows that a version is remembered when offered
        // and not only when installed.
        m_alertAnswer = 0;
        UpdateFlow::Options options = Options();
        options.fuse = fuse;
        UpdateFlow flow(options);
        flow.checkFuse4updates();
        (void)QTest::qWaitFor([&] { return !m_alerts.empty(); }, 2000);
        EXPECT_EQ(!m_alerts.empty(), row.offered) << row.ver;
    }
    EXPECT_EQ(m_settings->GetString("FUSE_OFFERED_VERSION"), "999.1");
    EXPECT_TRUE(m_runner->Calls().empty());
}

TEST_F(UpdateFlowTest, QuitEndsAStalledCheckAtOnce)
{
    // Both answers are held back, so both requests are still open at shutdown. Version 9.0 is
    // newer than 1.2.9, so handling it late would open a window.
    s_server->Route("/update/check-for-updates.php", {{"body", R"({"ver":"9.0"})"}, {"stall", 3}});
    s_server->Route("/fuse/request.php", {{"body", "{}"}, {"stall", 3}});
    QElapsedTimer clock;
    {
        UpdateFlow flow(Options());
        flow.check4updates(true);
        flow.checkFuse4updates();
        // Gives both requests time to get under way; otherwise shutdown might have nothing to
        // interrupt.
        QTest::qWait(200);
        // Started just before shutdown and read after the block, so the time includes the flow's
        // destructor.
        clock.start();
        flow.shutdown();
    }
    EXPECT_LT(clock.elapsed(), 1000);
    // Waits beyond the stall, so that an answer arriving for the destroyed flow would have had its
    // chance to cause an alert or window.
    QTest::qWait(3500);
    EXPECT_TRUE(m_alerts.empty());
    EXPECT_EQ(m_manager->currentWindowController(), nullptr);
}
