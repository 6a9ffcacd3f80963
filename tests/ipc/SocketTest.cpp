// The kit over real sockets: a server and clients in this process, ipc-call as other users, and
// raw connections that send what no client would.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "IPCInvoker.h"
#include "IPCRemoteInvoker.h"
#include "IPCWire.h"
#include "IpcTestSupport.h"
#include "TaskWrapper.h"
#include "UnixSocket.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each test gets its own temporary runtime folder, a fresh recorder and a server named sock_test
// that admits uid 0. Tests that need another configuration replace the server member, so one
// server at a time holds the socket's name.
class Sockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp returns at once and the test body does not run either, so the bodies can
        // count on being root and on having a server.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (other users, the runtime folders)";
        startServer({0});
    }
    void startServer(std::set<uid_t> peers)
    {
        // The old server must be gone before the next one takes the same socket path. Assignment
        // alone would build the new server while the old one still lived.
        server.reset();
        IPCServerConfig config;
        config.runtimeDir = runtime.path();
        config.folderUid = 0;
        config.allowedPeers = std::move(peers);
        server = IPCInvoker::IPCInvokerWithConnectionName("sock_test", config);
        // A failed assertion here leaves this helper only. In SetUp that also stops the test body
        // from running, but a test that calls the helper itself goes on to its next line.
        ASSERT_TRUE(server->isServing()) << server->bindError();
        server->registerInvokeObject(recorder, "REC_ID");
        for (const char* s : {"ping", "add:to:", "flag:withFlag:", "echo:"})
            server->registerSelector(recorder, s);
    }
    // The trusted uids are those the server may run as, not those of the caller. The default of 0
    // fits because server and tests share this root process.
    IPCRemoteInvoker client(std::set<uid_t> trusted = {0})
    {
        IPCClientConfig config;
        config.runtimeDir = runtime.path();
        config.folderUid = 0;
        config.trustedServers = std::move(trusted);
        return IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName("sock_test", config);
    }
    // The folder under the runtime path is named after the configured folderUid, so this path fits
    // startServer, which sets 0. The tests that serve from folder 4242 build their own.
    std::string path() const { return runtime.path() + "/0/sock_test"; }

    // Sends raw bytes on a fresh connection and collects what comes back until the server
    // closes (or `wait` passes).
    std::string raw(const std::string& bytes, std::chrono::milliseconds wait = 3000ms)
    {
        // An answer of "" from this helper says two things: the server sent nothing, and it closed
        // the connection. If the time runs out first, "<still open>" is appended to whatever has
        // arrived, so no comparison with an expected reply can pass by accident.
        const int fd = platform::ConnectUnix(path());
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return "<no connection>";
        platform::SendAll(fd, bytes.data(), bytes.size());
        std::string got;
        const auto end = Clock::now() + wait;
        for (;;) {
            // The time left is worked out anew in each round, so bytes that trickle in do not
            // prolong the wait: with 3000 ms in all and a first piece after 1000 ms, the next poll
            // waits at most 2000 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                got += "<still open>";
                break;
            }
            char buffer[256];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close. An error ends the loop too, because Linux reports a reset
            // when the peer closes a Unix socket with bytes still unread, as happens to a frame
            // refused for its length.
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return got;
    }

    // ipc-call as another user (keeping the right to open files of others, so that only the
    // server's own check can stop it).
    TaskWrapper ipcCallAs(uid_t uid, std::vector<std::string> arguments)
    {
        // The socket has mode 0600 in a folder of mode 0700, so without dac_override the kernel
        // would stop another uid before the server saw it. A capability can be ambient only while
        // it is inheritable too, hence both options; being ambient, it survives the exec of
        // ipc-call.
        std::vector<std::string> args{"--reuid", std::to_string(uid), "--regid", std::to_string(uid), "--clear-groups",
                                      "--inh-caps", "+dac_override", "--ambient-caps", "+dac_override", IPC_CALL_PATH};
        args.insert(args.end(), arguments.begin(), arguments.end());
        TaskWrapper::Options options;
        options.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + runtime.path(), "PATH=/usr/bin:/bin"};
        return TaskWrapper::runTaskAtLaunchPath("/usr/bin/setpriv", args, options);
    }

    // Members are destroyed in reverse order: the server ends first, then the recorder it calls,
    // and last the folder that holds its socket. Keep the server below the other two.
    TempRuntime runtime;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<IPCInvoker> server;
};

// For values that are known to encode: the optional is dereferenced unchecked, so invalid UTF-8,
// too deep nesting or an oversized value must not be passed.
std::string Frame(const IPCValue& v) { return *ipcwire::EncodeFrame(v); }

// A request is an array of exactly two elements, the entry point's name and the message. The
// message is normally the four-element array from function2Array.
std::string Request(const std::string& entry, const IPCValue& message)
{
    return Frame(IPCValue(IPCArray{IPCValue(entry), message}));
}

}  // namespace

TEST_F(Sockets, CallsReachWhitelistedMethodsAndNullsTravelAsNull)
{
    IPCRemoteInvoker c = client();
    EXPECT_EQ(c.remoteInvokeWithReturnValue("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(40), IPCValue(2)}),
              IPCValue(42));
    // With no argument list at all, the method still runs and its two parameters arrive as null
    // and false, which the recorder's "<null>/false" below confirms.
    EXPECT_TRUE(c.remoteInvoke("Recorder", "REC_ID", "flag:withFlag:", std::nullopt));
    EXPECT_EQ(c.remoteInvokeWithReturnValue("Recorder", "REC_ID", "echo:", IPCArray{IPCValue("Grüße")}),
              IPCValue("Grüße"));
    EXPECT_EQ(c.remoteInvokeWithReturnValue("Recorder", "REC_ID", "ping", std::nullopt), IPCValue());
    EXPECT_EQ(recorder->seen, std::vector<std::string>{"<null>/false"});
    // Absent parts keep their places as nulls, so the array has four elements whichever parts are
    // given, and the receiver can go by position.
    EXPECT_EQ(IPCRemoteInvoker::function2Array("C", std::nullopt, "s:", std::nullopt),
              IPCValue(IPCArray{IPCValue("C"), IPCValue(), IPCValue("s:"), IPCValue()}));

    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask strips the file type from st_mode and leaves the permission bits: 0600 for the
    // socket, 0700 for its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((runtime.path() + "/0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Sockets, NoServerCostsEightTriesFiftyMillisecondsApart)
{
    IPCClientConfig config;
    config.runtimeDir = runtime.path();
    IPCRemoteInvoker nobody = IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName("nobody_serves", config);
    const auto start = Clock::now();
    // A served ping returns null as well, so this result alone would not show what happened; the
    // time taken does.
    EXPECT_EQ(nobody.remoteInvokeWithReturnValue("Recorder", "REC_ID", "ping", std::nullopt), IPCValue());
    const auto took = Clock::now() - start;
    // Eight pauses of 50 ms make 400 ms, so there is a pause after the last try as well: pauses
    // between the tries alone would come to 350 ms and fail here. The upper bound leaves room for
    // a slow machine.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3000ms);
}

TEST_F(Sockets, AServerOfAnUntrustedUidIsNotCalled)
{
    // This is the client's check, the reverse of allowedPeers: the server runs as uid 0 and would
    // admit this caller, but the client trusts 4242 alone and gives up, so the recorder counts no
    // run.
    EXPECT_FALSE(client({4242}).remoteInvoke("Recorder", "REC_ID", "ping", std::nullopt));
    EXPECT_EQ(recorder->runs, 0);
}

TEST_F(Sockets, APeerOfAnotherUidIsClosedOnUnreadAndNothingRuns)
{
    TaskWrapper refused = ipcCallAs(65534, {"--uid", "0", "sock_test", "Recorder", "REC_ID", "ping"});
    EXPECT_EQ(refused.terminationStatus, 1) << refused.errorMessage.value_or("");
    EXPECT_EQ(recorder->runs, 0);
    // Once that uid is listed it is served.
    startServer({0, 65534});
    // One argument carries the i: prefix and the other is plain; the answer 5 shows that add:to:
    // could use both as numbers.
    TaskWrapper served = ipcCallAs(65534, {"--uid", "0", "sock_test", "Recorder", "REC_ID", "add:to:", "i:2", "3"});
    EXPECT_EQ(served.terminationStatus, 0) << served.errorMessage.value_or("");
    EXPECT_EQ(served.response.value_or(""), "5\n");
    // The recorder outlives the change of servers and its count carries on, so 1 means that the
    // refused call added nothing.
    EXPECT_EQ(recorder->runs, 1);
}

TEST_F(Sockets, BadFramesAreClosedOrAnsweredNullAndTheNextCallIsServed)
{
    const IPCValue ping = IPCRemoteInvoker::function2Array("Recorder", "REC_ID", "ping", std::nullopt);
    const std::string null = Frame(IPCValue());
    // Two kinds of refusal are told apart. A length outside the limits, or a frame never finished,
    // gets no reply. A complete frame with bad content is answered with a null frame. Lengths are
    // little-endian: 01 00 10 00 is 0x00100001, or 1048577, one byte over a mebibyte.
    const struct {
        const char* what;
        // The rows written as escapes pass an explicit size to std::string, because a C string
        // would end at the first zero byte of the length. In the bad UTF-8 row, 4 length bytes and
        // a payload of 6 make the 10.
        std::string bytes;
        std::string answer;
    } cases[] = {
        {"length 0", std::string(4, '\0') + "N", ""},
        {"length over 1 MiB", std::string("\x01\x00\x10\x00", 4) + "N", ""},
        {"bad encoding", std::string("\x02\x00\x00\x00", 4) + "S\xff", null},
        {"bad UTF-8", std::string("\x06\x00\x00\x00S\x01\x00\x00\x00\xff", 10), null},
        {"request not an array", Frame(IPCValue("ping")), null},
        {"unknown entry point", Request("__remoteInvokeSomething:", ping), null},
        {"entry point not a string", Frame(IPCValue(IPCArray{IPCValue(1), ping})), null},
        {"request of three elements", Frame(IPCValue(IPCArray{IPCValue("__remoteInvoke:"), ping, IPCValue()})), null},
        {"message of five elements",
         Request("__remoteInvoke:", IPCValue(IPCArray{IPCValue("Recorder"), IPCValue("REC_ID"), IPCValue("ping"),
                                                      IPCValue(), IPCValue()})),
         null},
        {"peer leaves mid-frame", std::string("\x09\x00\x00\x00", 4) + "A", ""},
    };
    for (const auto& c : cases) {
        std::string got;
        // This row announces nine bytes, sends one and hangs up. It cannot use raw(), which keeps
        // its end open and would wait out its 3 seconds. Since nothing is read, the row rests on
        // the run count and on the good call after the loop.
        if (std::string(c.what) == "peer leaves mid-frame") {
            const int fd = platform::ConnectUnix(path());
            platform::SendAll(fd, c.bytes.data(), c.bytes.size());
            close(fd);
        } else {
            got = raw(c.bytes);
        }
        EXPECT_EQ(got, c.answer) << c.what;
        EXPECT_EQ(recorder->runs, 0) << c.what;
    }
    // A successful ping is answered with the same null frame as a bad request, so the run count of
    // 1 is what tells them apart. It also shows that the server outlived all the bad frames.
    EXPECT_EQ(raw(Request("__remoteInvoke:", ping)), null);
    EXPECT_EQ(recorder->runs, 1);
}

TEST_F(Sockets, AnUnfinishedRequestIsDroppedAfterFiveSecondsWithoutHoldingOthers)
{
    // Two of the four length bytes arrive and no more. The 8 seconds allowed here must exceed the
    // server's 5, or the result would be "<still open>" instead of an empty string.
    std::future<std::string> slow = std::async(std::launch::async, [&] { return raw(std::string("\x05\x00", 2), 8000ms); });
    // Gives the unfinished connection time to reach the server first; otherwise the quick call
    // might be served before there was anything to hold it up.
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    EXPECT_EQ(client().remoteInvokeWithReturnValue("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(1), IPCValue(1)}),
              IPCValue(2));
    // A server that finished with one connection before reading the next would need nearly five
    // seconds here, so the 2-second limit tells the two behaviours apart with room on both sides.
    EXPECT_LT(Clock::now() - start, 2000ms);
    EXPECT_EQ(slow.get(), "");  // closed by the server before our 8 s ran out
}

TEST_F(Sockets, UnfinishedRequestsHeldAtOnceAreBoundedAndTheServerRecovers)
{
    // Each connection announces a whole mebibyte and sends no more of it.
    std::vector<int> holders;
    // The announced length, 00 00 10 00 in little-endian order, is 0x00100000 or exactly 1 MiB.
    // That is the largest length accepted, so these connections wait for their payload and are not
    // refused for their length.
    for (int i = 0; i < 200; ++i) {
        const int fd = platform::ConnectUnix(path());
        ASSERT_GE(fd, 0);
        // One past the bound may be closed before its announcement is written: closed all the same.
        (void)platform::SendAll(fd, "\x00\x00\x10\x00", 4);
        holders.push_back(fd);
    }
    // The server keeps a bounded number of them (until their 5 seconds are over); the others it
    // has closed unread.
    auto countClosed = [&holders] {
        int n = 0;
        char byte;
        for (int fd : holders) {
            const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            // Zero means closed, and so does an error such as a reset. EAGAIN means that the
            // connection is open with nothing to read, so the server still holds it.
            n += got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        return n;
    };
    int closed = 0;
    // The wait stays below the server's 5-second limit on purpose: connections closed within it
    // were turned away for their number, not for their age.
    const auto end = Clock::now() + 3000ms;
    while ((closed = countClosed()) < 100 && Clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(closed, 100);
    // Some connections must still be held. A server that closed all 200 would pass the check above
    // without keeping any unfinished request.
    EXPECT_LT(countClosed(), 200);
    for (int fd : holders)
        close(fd);
    // A call that comes before the server has seen them go is closed unread too, and runs nothing.
    bool served = false;
    // A refused call yields null, which differs from 4, so the loop tries again, up to 20 times.
    // It stops at the first success, and the run count of 1 then shows that the refused attempts
    // ran nothing.
    for (int i = 0; i < 20 && !served; ++i)
        served = client().remoteInvokeWithReturnValue("Recorder", "REC_ID", "add:to:",
                                                      IPCArray{IPCValue(2), IPCValue(2)}) == IPCValue(4);
    EXPECT_TRUE(served);
    EXPECT_EQ(recorder->runs, 1);
}

TEST_F(Sockets, OneUserFillingTheUnfinishedRequestsLeavesRootAndTheOtherUsersServed)
{
    server.reset();
    IPCServerConfig config;
    config.runtimeDir = runtime.path();
    config.folderUid = 4242;
    config.allowedPeers = {0, 4242, 4243};
    server = IPCInvoker::IPCInvokerWithConnectionName("sock_test", config);
    ASSERT_TRUE(server->isServing()) << server->bindError();
    server->registerInvokeObject(recorder, "REC_ID");
    server->registerSelector(recorder, "add:to:");
    // The address is filled in before the fork. The child of a process with other threads should
    // keep to plain system calls, since a lock held by another thread at that moment would stay
    // locked in the child.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/4242/sock_test", runtime.path().c_str());

    // As uid 4242: more connections than the server holds, each sending nothing, kept open.
    auto flood = [&address]() -> pid_t {
        int ready[2];
        if (pipe(ready) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            // The order matters: once the uid is given up, the process may no longer change its
            // groups or gid.
            if (setgroups(0, nullptr) != 0 || setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 4242) != 0)
                _exit(1);
            for (int i = 0; i < 100; ++i) {
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                    _exit(1);
            }
            if (write(ready[1], "r", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        // The parent must close its own write end. Otherwise a child that exits early would leave
        // the read below waiting for ever instead of returning 0.
        close(ready[1]);
        char byte = 0;
        const bool filled = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        // The test for a positive pid matters because kill(-1, ...) signals every process the
        // caller may signal. After a failed fork the pid is -1 and is simply returned.
        if (!filled && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        return pid;
    };
    const struct {
        const char* caller;
        std::function<bool()> call;
    } rows[] = {
        {"root",
         [&] {
             IPCClientConfig c;
             // The folder belongs to 4242 but the server in it runs as root, so folder and trusted
             // uid are given separately. The ipc-call row does the same with --uid and --trust.
             c.runtimeDir = runtime.path();
             c.folderUid = 4242;
             c.trustedServers = {0};
             return IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName("sock_test", c)
                        .remoteInvokeWithReturnValue("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(40), IPCValue(2)}) ==
                    IPCValue(42);
         }},
        {"uid 4243",
         [&] {
             TaskWrapper call = ipcCallAs(4243, {"--uid", "4242", "--trust", "0", "sock_test", "Recorder", "REC_ID",
                                                 "add:to:", "i:40", "2"});
             return call.terminationStatus == 0 && call.response.value_or("") == "42\n";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.caller);
        // Each caller meets a new flood, since the connections of an earlier one may already have
        // been dropped at the 5-second limit.
        const pid_t flooder = flood();
        ASSERT_GT(flooder, 0);
        EXPECT_TRUE(row.call());
        kill(flooder, SIGKILL);
        waitpid(flooder, nullptr, 0);
    }
    EXPECT_EQ(recorder->runs, 2);
}

TEST_F(Sockets, ACallWaitsForAMethodOfTenSecondsAndOthersAreServedAfterIt)
{
    auto sleeper = std::make_shared<IPCInvokable>("Sleeper");
    // Set on the server's side and read by the test's thread, hence atomic.
    std::atomic<bool> finished{false};
    sleeper->offer("sleep:", [&](int seconds) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        finished = true;
    });
    server->registerInvokeObject(sleeper, "SLEEP_ID");
    server->registerSelector(sleeper, "sleep:");
    const auto start = Clock::now();
    // The second call starts at about 1 second and the method ends at about 10, so it waits some 9
    // seconds, well past the limit for unfinished requests. That limit must not count time spent
    // waiting for another method.
    std::future<bool> later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(1000ms);
        // Arrives while the long method runs: served once it has ended, though that is more than
        // five seconds after this connection was accepted.
        return client().remoteInvokeWithReturnValue("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(2), IPCValue(2)}) ==
               IPCValue(4);
    });
    EXPECT_TRUE(client().remoteInvoke("Sleeper", "SLEEP_ID", "sleep:", IPCArray{IPCValue(10)}));
    // The call returned true after at least 10 seconds, so the client neither gave up on a slow
    // method nor reported success before its end.
    EXPECT_GE(Clock::now() - start, 10s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(later.get());
}

// A server with workers: a call that waits holds up neither another call of its uid nor another
// uid's; past its uid's workers a call is closed unanswered at once, not queued behind them.
TEST_F(Sockets, WithWorkersACallThatWaitsHoldsUpNoOtherAndOneTooManyIsRefusedAtOnce)
{
    server.reset();
    IPCServerConfig config;
    config.runtimeDir = runtime.path();
    config.folderUid = 4242;
    config.allowedPeers = {0, 4242};
    config.callsAtOncePerPeer = 2;
    server = IPCInvoker::IPCInvokerWithConnectionName("sock_test", config);
    ASSERT_TRUE(server->isServing()) << server->bindError();
    server->registerInvokeObject(recorder, "REC_ID");
    server->registerSelector(recorder, "add:to:");
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool letGo = false;
    // The destructor of a future from std::async blocks until its thread ends. These are declared
    // before atEnd, so on an early return atEnd is destroyed first and releases the waiting calls;
    // in the other order the test would hang.
    std::future<IPCValue> first, second;
    // However the test ends, the waiting calls end and the server with them, before what they use goes.
    struct LetGo {
        std::function<void()> run;
        ~LetGo() { run(); }
    } atEnd{[&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            letGo = true;
        }
        changed.notify_all();
        // Done here and not left to the fixture, whose members outlive this body: the offered
        // method refers to the local mutex and condition. It also comes after the lock is
        // released, because the waiting methods need that mutex to return.
        server.reset();
    }};
    auto waiter = std::make_shared<IPCInvokable>("Waiter");
    // Announces itself by raising the count, then blocks until letGo. The count is never lowered,
    // so it tells how many calls have begun. The result is the caller's own number, or -1 if the
    // peer is not known as uid 0.
    waiter->offer("wait:", [&](int answer) {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
        // The caller is known on the worker too.
        const std::optional<platform::PeerCredentials> peer = IPCInvoker::currentPeer();
        return peer && peer->uid == 0 ? answer : -1;
    });
    server->registerInvokeObject(waiter, "WAIT_ID");
    server->registerSelector(waiter, "wait:");
    auto rootClient = [&] {
        IPCClientConfig c;
        c.runtimeDir = runtime.path();
        c.folderUid = 4242;
        c.trustedServers = {0};
        return IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName("sock_test", c);
    };
    auto waitCall = [&](int answer) {
        // The answer is captured by copy because the parameter is gone by the time the new thread
        // runs; what is captured by reference belongs to the test body.
        return std::async(std::launch::async, [&, answer] {
            return rootClient().remoteInvokeWithReturnValue("Waiter", "WAIT_ID", "wait:", IPCArray{IPCValue(answer)});
        });
    };
    auto waitersAre = [&](int n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so a call that began earlier is not missed. The
        // 30 seconds turn a hang into a failure.
        return changed.wait_for(lock, 30s, [&] { return waiting == n; });
    };

    first = waitCall(1);
    ASSERT_TRUE(waitersAre(1));
    EXPECT_EQ(rootClient().remoteInvokeWithReturnValue("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(40), IPCValue(2)}),
              IPCValue(42));
    second = waitCall(2);
    ASSERT_TRUE(waitersAre(2));
    // Root's two workers wait: a third call of root's is closed without a reply, and nothing runs.
    const int runsBefore = recorder->runs;
    // This lower-level call is used because it tells no reply (nullopt) from a null reply;
    // remoteInvokeWithReturnValue gives null for both.
    EXPECT_EQ(rootClient().invokeRemoteSelector(
                  "__remoteInvokeWithReturnValue:",
                  IPCRemoteInvoker::function2Array("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(1), IPCValue(1)})),
              std::nullopt);
    EXPECT_EQ(recorder->runs, runsBefore);
    // Another uid has workers of its own.
    TaskWrapper other =
        ipcCallAs(4242, {"--uid", "4242", "--trust", "0", "sock_test", "Recorder", "REC_ID", "add:to:", "i:40", "2"});
    EXPECT_EQ(other.terminationStatus, 0);
    EXPECT_EQ(other.response.value_or(""), "42\n");
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(waiting, 2);
        // Set under the mutex, so that a waiter cannot test the flag, miss the notification and
        // then sleep on.
        letGo = true;
    }
    changed.notify_all();
    // The answers 1 and 2 show that each reply went to its own caller, and that neither worker
    // took the -1 branch for an unknown peer.
    EXPECT_EQ(first.get(), IPCValue(1));
    EXPECT_EQ(second.get(), IPCValue(2));
    // Their workers are free again.
    EXPECT_EQ(rootClient().remoteInvokeWithReturnValue("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(2), IPCValue(2)}),
              IPCValue(4));
}

TEST_F(Sockets, AMethodWhoseCallerLeftRunsToItsEnd)
{
    auto sleeper = std::make_shared<IPCInvokable>("Sleeper");
    std::atomic<int> done{0};
    sleeper->offer("nap", [&]() {
        std::this_thread::sleep_for(500ms);
        ++done;
        return std::string(200000, 'x');  // a reply larger than a socket holds, to a peer that left
    });
    server->registerInvokeObject(sleeper, "SLEEP_ID");
    server->registerSelector(sleeper, "nap");
    const int fd = platform::ConnectUnix(path());
    const std::string request = Request("__remoteInvokeWithReturnValue:",
                                        IPCRemoteInvoker::function2Array("Sleeper", "SLEEP_ID", "nap", std::nullopt));
    platform::SendAll(fd, request.data(), request.size());
    // Long enough for the request to arrive and the method to start, but well short of its 500 ms,
    // so the peer leaves while the method runs.
    std::this_thread::sleep_for(100ms);
    close(fd);
    // This server serves one call after another, so an answer here means that nap has ended and
    // its count can be read without a further wait. It also shows that the undeliverable reply did
    // not bring the server down.
    EXPECT_EQ(client().remoteInvokeWithReturnValue("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(1), IPCValue(2)}),
              IPCValue(3));
    EXPECT_EQ(done, 1);
}

TEST_F(Sockets, AStaleSocketIsReplacedAndAFailedBindIsReported)
{
    server.reset();
    // A socket left by a server that died: bound, never unlinked.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path().c_str());
    // Bind fails on a name that exists, so this also shows that the server just ended had removed
    // its socket.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    startServer({0});
    EXPECT_EQ(client().remoteInvokeWithReturnValue("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(1), IPCValue(2)}),
              IPCValue(3));

    IPCServerConfig config;
    config.runtimeDir = runtime.path() + "/missing/runtime/folder";
    config.folderUid = 0;
    config.allowedPeers = {0};
    // A runtime folder whose parent does not exist cannot be made.
    auto failed = IPCInvoker::IPCInvokerWithConnectionName("sock_test", config);
    EXPECT_FALSE(failed->isServing());
    EXPECT_NE(failed->bindError(), 0);
    auto badName = IPCInvoker::IPCInvokerWithConnectionName("../escape", config);
    EXPECT_FALSE(badName->isServing());

    // A runtime folder that others may write is refused and left as it is.
    const std::string open = runtime.path() + "/open";
    mkdir(open.c_str(), 0777);
    // The umask may cut the mode given to mkdir, so chmod sets it in full, sticky bit included.
    // The last check masks with 07777 to notice a change to that bit as well.
    chmod(open.c_str(), 01777);
    config.runtimeDir = open;
    EXPECT_FALSE(IPCInvoker::IPCInvokerWithConnectionName("sock_test", config)->isServing());
    struct stat st {};
    ASSERT_EQ(stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(Sockets, TheCallerIsKnownToTheMethod)
{
    auto who = std::make_shared<IPCInvokable>("Who");
    who->offer("who", []() {
        std::optional<platform::PeerCredentials> peer = IPCInvoker::currentPeer();
        return peer ? static_cast<long long>(peer->pid) : -1LL;
    });
    server->registerInvokeObject(who, "WHO_ID");
    server->registerSelector(who, "who");
    // Client and server share this process, so the peer's pid is our own; -1 would mean that no
    // caller was known. Outside a call there is no peer, as the next line checks.
    EXPECT_EQ(client().remoteInvokeWithReturnValue("Who", "WHO_ID", "who", std::nullopt), IPCValue(getpid()));
    EXPECT_FALSE(IPCInvoker::currentPeer());
}

TEST(ListenUnix, ALinkSwappedInUnderTheNewSocketNeverPassesItsRightsOn)
{
    // Root serves in the console user's own folder, where that user may rename anything: here a
    // thread keeps exchanging a link to another file with the socket's temporary name.
    TempRuntime runtime;
    const std::string folder = runtime.path() + "/4242";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string victim = runtime.path() + "/victim";
    { std::ofstream(victim) << "not a socket\n"; }
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    const std::string path = folder + "/tarnwell_cn_c2s";
    // This must match the temporary name that ListenUnix binds before moving the socket into
    // place. If the two differed, no exchange would succeed, and the count checked at the end
    // would stay at 0.
    const std::string fresh = path + "." + std::to_string(getpid()) + ".new";
    const std::string link = folder + "/link";

    std::atomic<bool> stop{false};
    std::atomic<long> exchanged{0};
    std::thread swapper([&] {
        // RENAME_EXCHANGE needs both names to exist, so it succeeds only in the short time when
        // the temporary socket is there. Hence the tight loop without a pause.
        while (!stop.load())
            if (renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, fresh.c_str(), RENAME_EXCHANGE) == 0)
                ++exchanged;
    });
    // A shared_ptr runs its deleter even for a null pointer, so this serves as a scope guard. A
    // failed assertion returns early, and destroying a thread that is still joinable would end the
    // whole process.
    std::shared_ptr<void> joinSwapper(nullptr, [&](void*) {
        stop = true;
        swapper.join();
    });
    int served = 0;
    for (int i = 0; i < 3000; ++i) {
        // After an exchange the link and the socket may lie under each other's names, so all of
        // them are cleared before the link is made again.
        for (const std::string& name : {path, link, fresh})
            unlink(name.c_str());
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        const int fd = platform::ListenUnix(path, getuid(), 0600);
        // Failing to listen is an allowed outcome when the name was swapped. What counts is the
        // victim: a chmod that followed the link would turn its 0644 into the 0600 asked for here.
        if (fd >= 0) {
            ++served;
            close(fd);
        }
        struct stat st {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0644u) << "after " << i + 1 << " binds";
    }
    // Stops and joins the thread now, so that the exchange count is final when it is checked.
    joinSwapper.reset();
    EXPECT_GT(exchanged.load(), 0) << "the swap never happened: the test showed nothing";
    EXPECT_GT(served, 0);
}

TEST(RootServerSetUp, ASocketSwappedInUnderAnyNameInTheUsersFolderKeepsItsOwnerAndMode)
{
    // Root serves in the console user's own folder, where that user may put anything under any
    // name at any moment: here, on every name that appears there, a hard link of a root socket of
    // another service (the system bus, say; where hard links of others' files are allowed).
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempRuntime runtime;
    const std::string system = runtime.path() + "/system";
    ASSERT_EQ(mkdir(system.c_str(), 0755), 0);
    const std::string bus = system + "/bus";
    const int busFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", bus.c_str());
    ASSERT_EQ(bind(busFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(busFd, 1), 0);
    ASSERT_EQ(chmod(bus.c_str(), 0666), 0);
    std::shared_ptr<void> closeBus(nullptr, [busFd](void*) { close(busFd); });

    IPCServerConfig config;
    config.runtimeDir = runtime.path();
    config.folderUid = 4242;
    // An owner other than root makes a misdirected change visible: if the set-up changed the owner
    // through a swapped name, the bus socket would show 4242 instead of 0.
    config.socketOwner = 4242;
    config.allowedPeers = {4242};
    ASSERT_TRUE(IPCInvoker::IPCInvokerWithConnectionName("tarnwell_cn_c2s", config)->isServing());  // makes the folder
    const std::string folder = runtime.path() + "/4242";
    const std::string spare = folder + "/.spare";
    // A hard link shares its inode with the bus socket, so a change of owner or mode through any
    // of its names shows at the bus path, and refusing to follow symbolic links does not help
    // against it.
    ASSERT_EQ(link(bus.c_str(), spare.c_str()), 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> swapped{0};
    std::thread racer([&] {
        alignas(inotify_event) char events[4096];
        while (!stop.load()) {
            pollfd p{watch, POLLIN, 0};
            // The 10 ms limit lets the loop notice the stop flag when no events come.
            if (poll(&p, 1, 10) <= 0)
                continue;
            const ssize_t n = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // Events vary in length, as the name follows the fixed part. The position moves on
                // before the continue below, which would otherwise read the same event for ever.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // An event without a name gives nothing to replace. Events for .spare come from
                // the link calls of this thread itself and would make it chase its own work.
                if (event->len == 0 || std::string(event->name) == ".spare")
                    continue;
                // Rename replaces the name in one step and uses up .spare, so a new link is made
                // for the next round. If the name is already a link to the bus socket, rename
                // succeeds without doing anything and .spare remains; the link call then fails,
                // which does no harm.
                if (rename(spare.c_str(), (folder + "/" + event->name).c_str()) == 0) {
                    ++swapped;
                    (void)!link(bus.c_str(), spare.c_str());
                }
            }
        }
    });
    std::shared_ptr<void> joinRacer(nullptr, [&](void*) {
        stop = true;
        racer.join();
        // The watch is closed after the join, because the thread polls and reads it until it ends.
        close(watch);
    });
    for (int i = 0; i < 2000; ++i) {
        // Built and destroyed in one statement, so each round goes through the whole set-up.
        // Whether it serves is not checked, since a swap may make it fail; only the bus socket's
        // owner and mode matter.
        IPCInvoker::IPCInvokerWithConnectionName("tarnwell_cn_c2s", config);
        struct stat st {};
        ASSERT_EQ(stat(bus.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, 0u) << "after " << i + 1 << " set-ups";
        ASSERT_EQ(st.st_mode & 07777, 0666u) << "after " << i + 1 << " set-ups";
    }
    joinRacer.reset();
    EXPECT_GT(swapped.load(), 0) << "nothing was swapped: the test showed nothing";
}
