/*
 * Runs the update library against a local HTTPS server and a privileged runner that only records
 * its calls. The path under test goes from the server's JSON answer to a version decision, then to
 * a signed package in a cache folder, and from there to the root helper's command line. A test
 * sets routes or record fields, calls the manager, and turns the Qt event loop until the callback
 * has run. It then compares the server's request log, the runner's calls and the files left on
 * disk. Callbacks capture locals by reference, so a test must not return while one may still
 * arrive.
 */
#include <dlfcn.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "FakeRunner.h"
#include "PellorKit.h"
#include "PellorUpdateAnswer.h"
#include "SettingsStore.h"
#include "TaskWrapper.h"
#include "UpdateTestSupport.h"

using updatetest::HttpsServer;
using updatetest::ListTree;
using updatetest::TempFolder;
using Record = PellorManager::Record;

namespace {

// Given to the manager in SetUp and expected back as the first word of the runner's command line.
const char* const kHelper = "/usr/libexec/tarnwell/tarnwell-root-helper";

// gtest builds a new fixture object for each test, so manager, settings, runner, key and folder
// start fresh, while the static server is carried over from test to test.
class PellorManagerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new HttpsServer; }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, which matters because
        // m_manager is still null at this point.
        if (!s_server->Ready())
            GTEST_SKIP() << "no test HTTPS server (python3 and openssl are needed)";
        // The server outlives the single test, so old routes and logged requests have to go first.
        // Otherwise checks such as "exactly one request" would count those of the test before.
        s_server->SetRoutes(nlohmann::json::object());
        s_server->ClearRequests();
        // The store lives in this test's own temporary folder, so a version skipped in one test
        // can't hide an update in another.
        m_settings = std::make_shared<platform::SettingsStore>(m_folder.File("config/Tarnwell/defaults.json"));
        m_runner = std::make_shared<FakeRunner>();
        m_manager = std::make_unique<PellorManager>();
        m_manager->setSettingsStore(m_settings);
        m_manager->setPrivilegedRunner(m_runner);
        m_manager->setRootHelperPath(kHelper);
        // This is the public half of the key ServePackage signs with, so a package signed by a
        // different key has to be refused.
        m_manager->setPackagePublicKey(m_key.PublicKey());
        // The server's certificate is checked against this CA file; without it the HTTPS requests
        // of the tests would have nothing to vouch for the server.
        m_manager->setCaFile(QString::fromStdString(s_server->CaFile()));
        // The check adds the product id to this address as a query, so record "100" asks for
        // check-for-updates.php?pid=100.
        m_manager->customize({}, QString::fromStdString(s_server->Url("/update/check-for-updates.php")));
    }
    // The default 1.2.9 is paired with 1.2.10 in many tests because text order puts "1.2.10"
    // before "1.2.9"; only a comparison number by number finds the update. The id "100" serves
    // both as the request's pid and as the settings key for a skipped version.
    Record NewRecord(const char* current = "1.2.9")
    {
        return std::make_shared<PellorAppInfoObject>("Tarnwell", QImage(), current, "100");
    }
    void Answer(const nlohmann::json& answer) { s_server->RouteJson("/update/check-for-updates.php", answer); }
    // Serves a signed package of `version` at /dl/tarnwell.deb, with `change` applied to the
    // package bytes after signing.
    std::string ServePackage(const std::string& version, std::function<void(std::string&, std::string&)> change = {})
    {
        std::string deb = updatetest::MakeDeb(m_folder.Path(), "tarnwell", version);
        // The signature is made here, over the untouched bytes. Whatever `change` does to the
        // package afterwards therefore no longer matches it.
        std::string bytes = updatetest::ReadFile(deb), signature = m_key.Sign(bytes);
        // An empty function tests false, so both the default argument and a nullptr in a test
        // table serve the package unaltered.
        if (change)
            change(bytes, signature);
        // Every call writes to the same two files, so the server offers one package at a time and
        // a later call replaces the earlier one.
        updatetest::WriteFile(m_folder.File("served.deb"), bytes);
        updatetest::WriteFile(m_folder.File("served.deb.sig"), signature);
        s_server->Route("/dl/tarnwell.deb", {{"body_file", m_folder.File("served.deb")}});
        // The record carries only the package address, so the manager has to find the signature by
        // adding ".sig" to it.
        s_server->Route("/dl/tarnwell.deb.sig", {{"body_file", m_folder.File("served.deb.sig")}});
        return s_server->Url("/dl/tarnwell.deb");
    }

    static HttpsServer* s_server;
    TempFolder m_folder{"tw-pellor"};
    updatetest::SigningKey m_key;
    std::shared_ptr<platform::SettingsStore> m_settings;
    std::shared_ptr<FakeRunner> m_runner;
    // Declared last and so destroyed first: the manager goes while the runner, the settings and
    // the temporary folder still exist.
    std::unique_ptr<PellorManager> m_manager;
};
HttpsServer* PellorManagerTest::s_server = nullptr;

}  // namespace

// Guards what programs linked to the library rely on: the two version symbols and the soname.
TEST(PellorKitLibrary, ExportsItsVersionAndSoname)
{
    EXPECT_EQ(PellorKitVersionNumber, 1.0);
    static const char expected[] = "@(#)PROGRAM:PellorKit  PROJECT:PellorKit-1\n";
    // sizeof counts the closing zero byte, so the comparison also fails if the exported string
    // goes on after the line feed.
    EXPECT_EQ(memcmp(PellorKitVersionString, expected, sizeof expected), 0);
    // The lookup uses the plain symbol name at run time and gives null for a symbol that is not
    // exported dynamically.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "PellorKitVersionNumber"), nullptr);
    EXPECT_NE(dlsym(RTLD_DEFAULT, "PellorKitVersionString"), nullptr);
    // The loader searches for the soname recorded in a linked program, so changing it would stop
    // existing programs from starting with the new library.
    TaskWrapper readelf = TaskWrapper::runTaskAtLaunchPath("/usr/bin/readelf", {"-d", PELLORKIT_LIBRARY});
    // The symbol checks above have already run by now, so a machine without readelf loses only the
    // soname check.
    if (!readelf.launched())
        GTEST_SKIP() << "no readelf";
    std::string dynamic = readelf.response.value_or("");
    EXPECT_NE(dynamic.find("Library soname: [libPellorKit.so.1]"), std::string::npos) << dynamic;
}

// Draws the line between a damaged field and a damaged answer. A key of the wrong type, or a durl
// that is not an absolute https address, counts as left out and the rest stands: "ver":5 gives an
// answer with an empty version. A ver string that is no version, or a body that is not a JSON
// object, gives no answer at all.
TEST(PellorUpdateAnswer, KeysOfTheWrongTypeAreAbsentAndBadVersionsMeanNoAnswer)
{
    // Rows that expect no answer stop after `answer`, since their other fields are not compared.
    // The refused versions cover an empty string, an empty group, five groups, a number beyond 32
    // bits and a trailing space.
    struct Row {
        const char* body;
        bool answer;
        const char* ver = "";
        const char* durl = "";
        const char* notes = "";
        // Among numbers, only zero means false: -3 and 0.5 both force the update, so the value
        // must not be cut to an integer first. The text "true", null and an array count as false.
        bool fuflag = false;
    } rows[] = {
        {R"({"ver":"1.2.10","durl":"https://h/t.deb","notes":"a\nb","fuflag":true})", true, "1.2.10",
         "https://h/t.deb", "a\nb", true},
        {R"({"ver":"1.2.10","fuflag":1})", true, "1.2.10", "", "", true},
        {R"({"ver":"1.2.10","fuflag":0})", true, "1.2.10", "", "", false},
        {R"({"ver":"1.2.10","fuflag":-3})", true, "1.2.10", "", "", true},
        {R"({"ver":"1.2.10","fuflag":0.5})", true, "1.2.10", "", "", true},
        {R"({"ver":"1.2.10","fuflag":"true"})", true, "1.2.10", "", "", false},
        {R"({"ver":"1.2.10","fuflag":null})", true, "1.2.10", "", "", false},
        {R"({"ver":"1.2.10","fuflag":[true]})", true, "1.2.10", "", "", false},
        {R"({"ver":5,"durl":"https://h/t.deb"})", true, "", "https://h/t.deb", "", false},
        {R"({"ver":"1.2.10","durl":[]})", true, "1.2.10", "", "", false},
        {R"({"ver":"1.2.10","durl":"http://h/t.deb"})", true, "1.2.10", "", "", false},
        {R"({"ver":"1.2.10","durl":"/t.deb"})", true, "1.2.10", "", "", false},
        {R"({"ver":"1.2.10","notes":7})", true, "1.2.10", "", "", false},
        {R"({})", true, "", "", "", false},
        {R"({"ver":""})", false},
        {R"({"ver":"abc"})", false},
        {R"({"ver":"1..2"})", false},
        {R"({"ver":"1.2.3.4.5"})", false},
        {R"({"ver":"9999999999"})", false},
        {R"({"ver":"1.2 "})", false},
        {R"([{"ver":"1.2.10"}])", false},
        {"null", false},
        {"{\"ver\":\"1.2.10\"", false},
        {"", false},
        {"<html>404</html>", false},
    };
    for (const Row& row : rows) {
        std::optional<PellorUpdateAnswer> answer = ParsePellorUpdateAnswer(row.body);
        ASSERT_EQ(answer.has_value(), row.answer) << row.body;
        // An absent answer is what the row asked for once the line above has passed, so leaving
        // out the field checks hides nothing.
        if (!answer)
            continue;
        EXPECT_EQ(answer->latestVersion, QString(row.ver)) << row.body;
        EXPECT_EQ(answer->downloadURL, QString(row.durl)) << row.body;
        EXPECT_EQ(answer->releaseNotes, QString(row.notes)) << row.body;
        EXPECT_EQ(answer->forceUpdateFlag, row.fuflag) << row.body;
    }
    // The brackets balance, 100000 levels deep. A parser that calls itself once per level could
    // run out of stack here, so the point is that the call returns at all; an array is no answer
    // in any case.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(ParsePellorUpdateAnswer(deep).has_value());
}

// The result of checkAppUpdate says whether the check got its answer, not whether there is an
// update. Version 1.2.10 checked against 1.2.10 returns true, while isNewVersionAvailable stays
// false.
TEST_F(PellorManagerTest, ChecksDecideByVersionAndAskOnlyWhenNeeded)
{
    // The answer has no fuflag, which has to read as false below. Names under .invalid do not
    // resolve, and the check has no need of the package address beyond storing it.
    Answer({{"ver", "1.2.10"}, {"durl", "https://example.invalid/tarnwell.deb"}, {"notes", "one\ntwo"}});
    Record older = NewRecord("1.2.9");
    EXPECT_TRUE(m_manager->checkAppUpdate(older));
    EXPECT_TRUE(older->isNewVersionAvailable());
    EXPECT_EQ(older->latestVersion, "1.2.10");
    EXPECT_EQ(older->releaseNotes, "one\ntwo");
    EXPECT_FALSE(older->forceUpdateFlag);
    EXPECT_EQ(s_server->Requests(), std::vector<std::string>{"GET /update/check-for-updates.php?pid=100"});

    // The record knows a newer version already: no second request.
    EXPECT_TRUE(m_manager->checkAppUpdate(older));
    EXPECT_EQ(s_server->Requests().size(), 1u);

    Record same = NewRecord("1.2.10");
    EXPECT_TRUE(m_manager->checkAppUpdate(same));
    EXPECT_FALSE(same->isNewVersionAvailable());

    // Without a product id the check fails, although the route would still answer.
    Record noId = std::make_shared<PellorAppInfoObject>("Tarnwell", QImage(), "1.2.9", "");
    EXPECT_FALSE(m_manager->checkAppUpdate(noId));

    // The asynchronous form answers on this thread, through the block stored last.
    Record async = NewRecord("1.2.9");
    std::vector<std::string> calls;
    m_manager->checkAppUpdateAsync(async, [&](bool ok, const Record&) { calls.push_back(ok ? "first ok" : "first no"); });
    // This block replaces the first one, but the first check is not dropped. Two answers arrive
    // and both go through this block, hence "second ok" twice.
    m_manager->checkAppUpdateAsync(async, [&](bool ok, const Record& r) {
        EXPECT_EQ(r, async);
        calls.push_back(ok ? "second ok" : "second no");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 2; }, 10000));
    EXPECT_EQ(calls, (std::vector<std::string>{"second ok", "second ok"}));
    EXPECT_TRUE(async->isNewVersionAvailable());

    // No answer leaves the record as it was.
    s_server->Route("/update/check-for-updates.php", {{"status", 404}, {"body", R"({"ver":"9.9"})"}});
    Record failed = NewRecord("1.0");
    failed->latestVersion = "1.0";
    EXPECT_FALSE(m_manager->checkAppUpdate(failed));
    EXPECT_EQ(failed->latestVersion, "1.0");
}

// A skip stores the record's latest version as text under the product id, and the query compares
// the current latest version with that stored one.
TEST_F(PellorManagerTest, SkippedVersionsAreStoredUnderTheProductId)
{
    Record record = NewRecord("1.2.0");
    record->latestVersion = "1.3.0";
    m_manager->skipCurrentNewVersion(record);
    EXPECT_EQ(m_settings->GetString("100"), "1.3.0");
    // With 1.3.0 stored, a skip covers that version and older ones: 1.2.5 stays hidden, while
    // 1.3.1 and 2 are offered again. A missing group counts as zero, so 1.3 equals 1.3.0.
    struct Row {
        const char* latest;
        bool skipped;
    } rows[] = {{"1.3.0", true}, {"1.2.5", true}, {"1.3", true}, {"1.3.1", false}, {"2", false}};
    for (const Row& row : rows) {
        record->latestVersion = row.latest;
        EXPECT_EQ(m_manager->isCurrentNewVersionSkipped(record), row.skipped) << row.latest;
    }
    record->latestVersion = "1.3.0";
    // A stored text that is not a valid version hides nothing. A damaged settings file can thus
    // bring the question back, but not suppress an update.
    for (const char* stored : {"", "abc", "1.3.0 ", "99999999999"}) {
        m_settings->SetString("100", stored);
        EXPECT_FALSE(m_manager->isCurrentNewVersionSkipped(record)) << '"' << stored << '"';
    }
    // A value of another type under the key is treated like no stored version.
    m_settings->SetBool("100", true);
    EXPECT_FALSE(m_manager->isCurrentNewVersionSkipped(record));
}

TEST_F(PellorManagerTest, TheUserInterfaceThreadTicksOnDuringAStalledCheck)
{
    s_server->Route("/update/check-for-updates.php", {{"status", 200}, {"body", R"({"ver":"1.2.10"})"}, {"stall", 2}});
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longestGap = 0;
    QTimer ticker;
    // Each tick measures the time since the one before, so anything that blocks the event loop
    // shows up as one long gap.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    ticker.start(20);
    bool done = false, ok = false;
    m_manager->checkAppUpdateAsync(NewRecord(), [&](bool succeeded, const Record&) {
        done = true;
        ok = succeeded;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    EXPECT_TRUE(ok);
    // Shows that the stall really took place, with 100 ms of leeway. Had the answer come at once,
    // the gap check below would prove nothing.
    EXPECT_GE(clock.elapsed(), 1900);
    // A loop that waited for the answer would stand still for the whole 2 s stall; a loaded
    // machine alone can hold a 20 ms timer back by a few hundred milliseconds.
    EXPECT_LT(longestGap, 1000) << "the loop stood still";

    // Quit while a check stalls: the call returns at once and no answer arrives.
    bool answered = false;
    m_manager->checkAppUpdateAsync(NewRecord(), [&](bool, const Record&) { answered = true; });
    // Restarted so that only the time spent inside cancelAll is measured.
    clock.restart();
    m_manager->cancelAll();
    EXPECT_LT(clock.elapsed(), 1000) << "quit waited for the stalled check";
    // Queued callbacks need a turning loop to be delivered; without this wait a late one would go
    // unnoticed.
    QTest::qWait(1500);
    EXPECT_FALSE(answered);
}

// The record is filled in by hand, so no check request is needed and the test starts at the
// download.
TEST_F(PellorManagerTest, AForcedPackageIsDownloadedVerifiedAndHandedToTheHelper)
{
    std::string cache = m_folder.File("cache");
    Record record = NewRecord("1.2.9");
    record->latestVersion = "1.2.10";
    record->forceUpdateFlag = true;

    // Only the first row keeps package and signature as they were signed. The others damage one
    // thing at a time: content, key, signature length on either side of 64 bytes, or package
    // length. In each of them the runner must stay unused.
    struct Row {
        const char* what;
        std::function<void(std::string&, std::string&)> change;
        bool runnerCalled;
    } rows[] = {
        {"signed", nullptr, true},
        {"one flipped byte", [](std::string& b, std::string&) { b[b.size() / 2] ^= 0x10; }, false},
        {"signature by another key", [](std::string& b, std::string& s) { s = updatetest::SigningKey().Sign(b); }, false},
        {"signature of 63 bytes", [](std::string&, std::string& s) { s.resize(63); }, false},
        {"signature of 65 bytes", [](std::string&, std::string& s) { s += 'x'; }, false},
        {"truncated package", [](std::string& b, std::string&) { b.resize(b.size() - 10); }, false},
    };
    for (const Row& row : rows) {
        // A new runner starts with an empty call list, so calls from an earlier row can't be
        // mistaken for this one's.
        m_runner = std::make_shared<FakeRunner>();
        m_manager->setPrivilegedRunner(m_runner);
        record->downloadURL = QString::fromStdString(ServePackage("1.2.10", row.change));
        bool downloaded = false, finished = false, installed = false;
        QString path;
        m_manager->downloadUpdatesInBackground(record, QString::fromStdString(cache),
                                               [&](bool ok, const QString& p, const Record&) {
                                                   downloaded = ok;
                                                   path = p;
                                                   // A bad package may be refused by the download or by
                                                   // the install. Both ends set `finished`, or the wait
                                                   // below would run into its timeout.
                                                   if (!ok) {
                                                       finished = true;
                                                       return;
                                                   }
                                                   m_manager->installUpdatesInBackground(p, [&](bool i) {
                                                       installed = i;
                                                       finished = true;
                                                   });
                                               });
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 15000)) << row.what;
        std::vector<std::vector<std::string>> calls = m_runner->Calls();
        EXPECT_EQ(!calls.empty(), row.runnerCalled) << row.what;
        if (row.runnerCalled) {
            ASSERT_EQ(calls.size(), 1u);
            // The helper receives the signature's path next to the package's, and both files come
            // from the same download folder.
            EXPECT_EQ(calls[0], (std::vector<std::string>{kHelper, "install-package", path.toStdString(),
                                                          path.toStdString() + ".sig"}));
            // The local name is fixed: the address ends in tarnwell.deb, yet the file is called
            // update.deb.
            EXPECT_TRUE(path.endsWith("/update.deb")) << path.toStdString();
            EXPECT_TRUE(installed);
        }
        // Installed or refused, the download's folder is gone.
        EXPECT_TRUE(ListTree(cache).empty()) << row.what << ": " << (ListTree(cache).empty() ? "" : ListTree(cache)[0]);
    }
}

// Walks one manager through a series of downloads. The steps build on each other: the file left by
// the replaced download is used for the refused install, and the last line checks that both
// folders are gone.
TEST_F(PellorManagerTest, DownloadsFollowTheirRules)
{
    std::string cache = m_folder.File("cache");
    Record record = NewRecord("1.2.9");
    record->latestVersion = "1.2.10";

    // No address, or nothing newer: nothing starts and nothing is reported.
    bool called = false;
    // The record knows a newer version but has no download address yet.
    m_manager->downloadUpdatesInBackground(record, QString::fromStdString(cache),
                                           [&](bool, const QString&, const Record&) { called = true; });
    // Here the address is present, but latest and current version are equal.
    Record current = NewRecord("1.2.10");
    current->latestVersion = "1.2.10";
    current->downloadURL = QString::fromStdString(ServePackage("1.2.10"));
    m_manager->downloadUpdatesInBackground(current, QString::fromStdString(cache),
                                           [&](bool, const QString&, const Record&) { called = true; });
    // Gives a download started by mistake the time to show up in the callback or in the request
    // log.
    QTest::qWait(300);
    EXPECT_FALSE(called);
    EXPECT_TRUE(s_server->Requests().empty());

    // A failed download leaves no file; the block hears of it.
    s_server->Route("/dl/missing.deb", {{"status", 404}, {"body", "gone"}});
    record->downloadURL = QString::fromStdString(s_server->Url("/dl/missing.deb"));
    // `ok` starts as true, so the false expected below can only come from the callback.
    bool finished = false, ok = true;
    m_manager->downloadUpdatesInBackground(record, QString::fromStdString(cache),
                                           [&](bool success, const QString&, const Record&) {
                                               ok = success;
                                               finished = true;
                                           });
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ListTree(cache).empty());

    // A new download ends the one before; only the new one reports.
    s_server->Route("/dl/slow.deb", {{"body", "slow"}, {"stall", 3}});
    record->downloadURL = QString::fromStdString(s_server->Url("/dl/slow.deb"));
    std::vector<std::string> reports;
    m_manager->downloadUpdatesInBackground(record, QString::fromStdString(cache),
                                           [&](bool, const QString&, const Record&) { reports.push_back("slow"); });
    // Lets the slow download get under way, so that the next call has something to end.
    QTest::qWait(200);
    record->downloadURL = QString::fromStdString(ServePackage("1.2.10"));
    QString path;
    m_manager->downloadUpdatesInBackground(record, QString::fromStdString(cache),
                                           [&](bool success, const QString& p, const Record&) {
                                               reports.push_back(success ? "new" : "new failed");
                                               path = p;
                                           });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.empty(); }, 10000));
    // Goes on turning the loop after the first report, so a second one, such as a failure from the
    // ended download, would be added to the list.
    QTest::qWait(1500);
    EXPECT_EQ(reports, std::vector<std::string>{"new"});
    // The three entries are the folder, update.deb and its signature file. The count also shows
    // that the replaced download left no folder behind.
    EXPECT_EQ(ListTree(cache).size(), 3u) << "one folder with the package and its signature";
    struct stat st;
    ASSERT_EQ(stat(path.toStdString().c_str(), &st), 0);
    // The mask drops the file type but keeps the special bits, so only the owner's read and write
    // may be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Taking sections 0 to -2 cuts off the file name, which leaves the download's own folder.
    ASSERT_EQ(stat(path.section('/', 0, -2).toStdString().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Only a package path is installed; the folder goes all the same.
    bool installed = true;
    // No wait follows, so a refused path has to be reported before the call returns. `installed`
    // starts as true to make that report visible.
    m_manager->installUpdatesInBackground(path + ".txt", [&](bool i) { installed = i; });
    EXPECT_FALSE(installed);
    EXPECT_TRUE(m_runner->Calls().empty());

    // A page as download address is fetched, never installed.
    s_server->Route("/release-notes.html", {{"body", "<html>new</html>"}});
    record->downloadURL = QString::fromStdString(s_server->Url("/release-notes.html"));
    finished = false;
    m_manager->downloadUpdatesInBackground(record, QString::fromStdString(cache),
                                           [&](bool success, const QString& p, const Record&) {
                                               // The download succeeds although no signature is
                                               // served for the page; the refusal comes only at the
                                               // install.
                                               EXPECT_TRUE(success);
                                               m_manager->installUpdatesInBackground(p, [&](bool i) {
                                                   installed = i;
                                                   finished = true;
                                               });
                                           });
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
    EXPECT_FALSE(installed);
    EXPECT_TRUE(m_runner->Calls().empty());
    EXPECT_TRUE(ListTree(cache).empty());
}

// The manager remembers a dismissed authorization: the second round downloads again, but its
// install fails without another call to the runner.
TEST_F(PellorManagerTest, ADismissedAuthorizationIsNotAskedAgain)
{
    std::string cache = m_folder.File("cache");
    Record record = NewRecord("1.2.9");
    record->latestVersion = "1.2.10";
    record->downloadURL = QString::fromStdString(ServePackage("1.2.10"));
    m_runner->Answer(platform::PrivilegedResult::Outcome::Dismissed, 126);
    // Both rounds share one manager and one runner. A new manager for the second round would know
    // nothing of the refusal.
    for (int round = 0; round < 2; ++round) {
        bool finished = false;
        m_manager->downloadUpdatesInBackground(record, QString::fromStdString(cache),
                                               [&](bool, const QString& p, const Record&) {
                                                   m_manager->installUpdatesInBackground(p, [&](bool i) {
                                                       EXPECT_FALSE(i);
                                                       finished = true;
                                                   });
                                               });
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
    }
    EXPECT_EQ(m_runner->Calls().size(), 1u);
    // A dismissed install and one refused without asking both have to remove their download
    // folder.
    EXPECT_TRUE(ListTree(cache).empty());
}
