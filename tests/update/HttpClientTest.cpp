/*
 * Exercises the HTTPS client against a local test server: which answers it accepts, which
 * addresses it refuses, and how downloads, size limits, cancelling and timeouts end. One server is
 * started for the whole suite, and each test registers the routes it needs on it. Every test
 * starts from options that trust that server's certificate authority and changes copies of them
 * for its own cases.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "HttpClient.h"
#include "UpdateTestSupport.h"

using platform::HttpGet;
using platform::HttpOptions;
using platform::HttpResult;
using updatetest::HttpsServer;

namespace {

// The server is static and shared, so routes set by one test remain for the next. m_options
// belongs to the fixture object, which GoogleTest creates anew for each test.
class HttpClient : public testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new HttpsServer; }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so the tests need no check of their
        // own.
        if (!s_server->Ready())
            GTEST_SKIP() << "no test HTTPS server (python3 and openssl are needed)";
        m_options.caFile = s_server->CaFile();
        m_options.timeoutSeconds = 10;
    }
    static HttpsServer* s_server;
    HttpOptions m_options;
};
HttpsServer* HttpClient::s_server = nullptr;

}  // namespace

TEST_F(HttpClient, AnswersAreAcceptedOnlyWhenWholeTrustedAndOk)
{
    HttpsServer& server = *s_server;
    // 10 MiB. The options leave maxBytes at its default, and the /big rows expect a body of this
    // size to be refused whether or not its length is announced.
    std::string big(10 << 20, 'x');
    updatetest::WriteFile(server.Folder() + "/big", big);
    // /short announces 100 bytes but sends 7, so the answer is incomplete and must not be
    // accepted. /r1 to /r5 form a chain ending at /ok, and /r0 puts one more hop in front of it.
    server.SetRoutes({
        {"/ok", {{"status", 200}, {"body", "{\"ver\":\"1.2.10\"}"}}},
        {"/empty", {{"status", 200}, {"body", ""}}},
        {"/missing", {{"status", 404}, {"body", "{\"ver\":\"9.9\"}"}}},
        {"/created", {{"status", 201}, {"body", "{}"}}},
        {"/moved", {{"status", 302}, {"location", server.Url("/ok")}}},
        {"/moved-nowhere", {{"status", 302}}},
        {"/to-http", {{"status", 302}, {"location", server.PlainUrl("/ok")}}},
        {"/to-file", {{"status", 302}, {"location", "file:///etc/passwd"}}},
        {"/r1", {{"status", 301}, {"location", server.Url("/r2")}}},
        {"/r2", {{"status", 301}, {"location", server.Url("/r3")}}},
        {"/r3", {{"status", 301}, {"location", server.Url("/r4")}}},
        {"/r4", {{"status", 301}, {"location", server.Url("/r5")}}},
        {"/r5", {{"status", 301}, {"location", server.Url("/ok")}}},
        {"/r0", {{"status", 301}, {"location", server.Url("/r1")}}},
        {"/short", {{"status", 200}, {"body", "{\"ver\":"}, {"content_length", 100}}},
        {"/big", {{"status", 200}, {"body_file", server.Folder() + "/big"}}},
        {"/big-no-length", {{"status", 200}, {"body_file", server.Folder() + "/big"}, {"content_length", -1}}},
        {"/big-unannounced",
         {{"status", 200}, {"body_file", server.Folder() + "/big"}, {"content_length", 100}}},
    });
    struct Row {
        std::string path;
        std::string caFile;  // "-": the system's store
        bool ok;
        std::string body;
    } rows[] = {
        {"/ok", "", true, "{\"ver\":\"1.2.10\"}"},
        {"/empty", "", true, ""},
        {"/missing", "", false, ""},
        {"/created", "", false, ""},
        {"/moved", "", true, "{\"ver\":\"1.2.10\"}"},
        {"/moved-nowhere", "", false, ""},
        {"/to-http", "", false, ""},
        {"/to-file", "", false, ""},
        {"/r1", "", true, "{\"ver\":\"1.2.10\"}"},  // five redirects
        {"/r0", "", false, ""},                     // six
        {"/short", "", false, ""},
        {"/big", "", false, ""},
        {"/big-no-length", "", false, ""},
        {"/ok", server.OtherCaFile(), false, ""},
        {"/ok", "-", false, ""},
    };
    for (const Row& row : rows) {
        // Works on a copy so that one row's certificate choice does not reach the next. An empty
        // caFile keeps the test server's own authority.
        HttpOptions options = m_options;
        if (row.caFile == "-")
            options.caFile.clear();
        else if (!row.caFile.empty())
            options.caFile = row.caFile;
        HttpResult result = HttpGet(server.Url(row.path + "?pid=100"), options);
        EXPECT_EQ(result.ok, row.ok) << row.path << ": " << result.error;
        // A refused answer must also leave the body empty: the 404 row sends a plausible version
        // that must not reach the caller.
        EXPECT_EQ(result.body, row.body) << row.path;
    }
    // The first 100 bytes of a bigger body are what was announced: taken whole, nothing more read.
    HttpResult cut = HttpGet(server.Url("/big-unannounced"), m_options);
    EXPECT_TRUE(cut.ok) << cut.error;
    EXPECT_EQ(cut.body, std::string(100, 'x'));
}

TEST_F(HttpClient, OnlyHttpsAddressesAreSpoken)
{
    // The plain listener answers; the client must not ask it.
    EXPECT_FALSE(HttpGet(s_server->PlainUrl("/ok"), m_options).ok);
    for (const char* url : {"http://127.0.0.1/x", "ftp://host/x", "file:///etc/passwd", "https:///x", "https://",
                            "/update/check-for-updates.php", "", "https://host/a b", "javascript:alert(1)",
                            "HTTP://host/x", " https://host/x"}) {
        EXPECT_FALSE(platform::IsHttpsUrl(url)) << url;
        HttpResult result = HttpGet(url, m_options);
        EXPECT_FALSE(result.ok) << url;
    }
    for (const char* url : {"https://host/x", "https://127.0.0.1:8443/a.deb?x=1", "HTTPS://Host/x"})
        EXPECT_TRUE(platform::IsHttpsUrl(url)) << url;
    // The query is dropped, so the file name ends in .deb even though the whole address ends in
    // .pkg.
    EXPECT_EQ(platform::UrlPath("https://h/dl/tarnwell_1.2.10.deb?token=a.pkg"), "/dl/tarnwell_1.2.10.deb");
}

TEST_F(HttpClient, DownloadToAFileAndCancelOrTimeOutAStall)
{
    HttpsServer& server = *s_server;
    // Multiplying by 7 runs through all 256 byte values, zero and line breaks included, so a
    // download that treated the data as text would not match.
    std::string package(300000, '\0');
    for (size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i * 7);
    updatetest::WriteFile(server.Folder() + "/pkg", package);
    server.Route("/pkg.deb", {{"status", 200}, {"body_file", server.Folder() + "/pkg"}});
    server.Route("/stall", {{"status", 200}, {"body", "late"}, {"stall", 30}});

    updatetest::TempFolder folder;
    // The caller opens and closes the descriptor; HttpDownload only writes to it. It is closed
    // here before the file is read back.
    int fd = open(folder.File("out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    HttpOptions options = m_options;
    options.maxBytes = 512ull << 20;
    HttpResult result = platform::HttpDownload(server.Url("/pkg.deb"), fd, options);
    close(fd);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.bytes, package.size());
    EXPECT_EQ(updatetest::ReadFile(folder.File("out")), package);

    // The limit is now far below the 300,000 bytes on offer, so the same download has to fail. It
    // stays in force for the requests below, whose body is only four bytes.
    options.maxBytes = 1000;
    fd = open(folder.File("capped").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_FALSE(platform::HttpDownload(server.Url("/pkg.deb"), fd, options).ok);
    close(fd);

    // The flag is shared with the request and set from another thread after 300 ms. The join must
    // come before cancel is reset further down, because the thread reads options.cancel.
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    auto started = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        options.cancel->store(true);
    });
    HttpResult cancelled = HttpGet(server.Url("/stall"), options);
    canceller.join();
    EXPECT_FALSE(cancelled.ok);
    // Leaves about 1.3 seconds to notice the flag. The timeout is still 10 seconds, so a pass
    // cannot be due to it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1600));

    // Without the flag, only the one-second timeout can end the stalled request.
    options.cancel.reset();
    options.timeoutSeconds = 1;
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpGet(server.Url("/stall"), options).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}
