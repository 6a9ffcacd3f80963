/*
 * Carries out a remote call over a fresh Unix socket: the request is encoded first, then a
 * connection is tried until a server with an accepted uid is found, and only then is the frame
 * sent and one reply frame read and decoded. A single CallEnd, built before the first try, is
 * passed through connecting retries, sending and receiving, so all of them draw on the same
 * deadline and cancel descriptor. The two public wrappers differ in the entry point they name and
 * in how they report a missing reply.
 */
#include "IPCRemoteInvoker.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "IPCWire.h"
#include "UnixSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// When a call gives up: at its deadline (if it has one), or once the cancel descriptor is readable.
class CallEnd {
public:
    CallEnd(std::optional<Clock::time_point> deadline, int cancelFd) : m_deadline(deadline), m_cancelFd(cancelFd) {}

    bool over() const
    {
        if (m_deadline && Clock::now() >= *m_deadline)
            return true;
        // A zero timeout makes this a check without waiting. Any nonzero result ends the call, so
        // a hang-up on the cancel descriptor counts as well as readable data.
        pollfd cancel{m_cancelFd, POLLIN, 0};
        return m_cancelFd >= 0 && poll(&cancel, 1, 0) != 0;
    }
    // Waits until `fd` is ready for `events`; false when the call ended first.
    bool ready(int fd, short events) const { return waitUntil(fd, events, m_deadline); }
    // Sleeps for `pause`; false when the call ended meanwhile.
    bool pause(Clock::duration pause) const
    {
        // The sleep is cut at the deadline: with 50 ms asked for and 20 ms left, it lasts 20 ms.
        // waitUntil gives false both for an elapsed pause and for a cancel, so over() has to tell
        // them apart.
        Clock::time_point until = Clock::now() + pause;
        if (m_deadline && *m_deadline < until)
            until = *m_deadline;
        waitUntil(-1, 0, until);
        return !over();
    }

private:
    // True once `fd` is ready; false at `until` or on cancelling.
    bool waitUntil(int fd, short events, std::optional<Clock::time_point> until) const
    {
        // The time left is worked out anew on each pass, so signals that interrupt poll do not
        // lengthen the wait.
        for (;;) {
            int timeout = -1;
            if (until) {
                // Rounding up keeps the wait from ending early: 0.3 ms left becomes 1 ms, where
                // truncation would give 0.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
                timeout = left < 0 ? 0 : static_cast<int>(left);
            }
            // poll skips entries with a negative descriptor and leaves their revents at 0. That
            // lets pause() pass -1 for `fd`, and lets a call without a cancel descriptor use the
            // same array.
            pollfd fds[2] = {{fd, events, 0}, {m_cancelFd, POLLIN, 0}};
            const int n = poll(fds, 2, timeout);
            if (n < 0 && errno == EINTR)
                continue;
            // Cancelling is tested first, so it wins when both descriptors are ready at once.
            if (n < 0 || fds[1].revents)
                return false;
            return n > 0 && fds[0].revents;
        }
    }

    std::optional<Clock::time_point> m_deadline;
    // Only polled here, neither read nor closed, so a descriptor that stays readable also ends
    // later calls.
    int m_cancelFd;
};

// Moves `length` bytes with `io(done, left)` (a send or a recv), waiting for `events` while the
// socket is not ready.
template <class Io>
bool MoveFull(int fd, size_t length, short events, const CallEnd& end, Io io)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = io(done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waiting happens only after the socket refused to move data, and the same `io` is
            // then tried again from `done`.
            if (!end.ready(fd, events))
                return false;
        } else {
            // Also reached when recv returns 0: the peer closed before `length` bytes came, so a
            // partial read is a failure.
            return false;
        }
    }
    return true;
}

bool SendFull(int fd, const char* p, size_t length, const CallEnd& end)
{
    return MoveFull(fd, length, POLLOUT, end, [&](size_t done, size_t left) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // kill the process. MSG_DONTWAIT keeps the call from blocking where CallEnd could not
        // interrupt it.
        return send(fd, p + done, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

bool ReadFull(int fd, void* data, size_t length, const CallEnd& end)
{
    char* p = static_cast<char*>(data);
    return MoveFull(fd, length, POLLIN, end, [&](size_t done, size_t left) {
        return recv(fd, p + done, left, MSG_DONTWAIT);
    });
}

}  // namespace

IPCRemoteInvoker IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName(const std::string& name, IPCClientConfig config)
{
    IPCRemoteInvoker client;
    client._connectionName = name;
    // The default applies only to an empty set. A set holding just 1000 therefore refuses a server
    // run by root.
    if (config.trustedServers.empty())
        config.trustedServers = {0, getuid()};
    client.m_config = std::move(config);
    return client;
}

IPCValue IPCRemoteInvoker::function2Array(const std::string& className, const std::optional<std::string>& identifier,
                                          const std::string& selector, const std::optional<IPCArray>& params)
{
    // All four positions are filled, with null for what is absent, so the selector stays third. An
    // empty `params` array travels as an array and differs from no `params`.
    return IPCValue(IPCArray{IPCValue(className), identifier ? IPCValue(*identifier) : IPCValue(),
                             IPCValue(selector), params ? IPCValue(*params) : IPCValue()});
}

std::optional<IPCValue> IPCRemoteInvoker::invokeRemoteSelector(const std::string& entryPoint, const IPCValue& message)
{
    // Encoding comes before any connection, so a message that cannot travel fails at once without
    // using up tries.
    const std::optional<std::string> frame = ipcwire::EncodeFrame(IPCValue(IPCArray{IPCValue(entryPoint), message}));
    const std::string runtime = m_config.runtimeDir.empty() ? platform::RuntimeDir() : m_config.runtimeDir;
    const std::string path = platform::ConnectionPath(runtime, m_config.folderUid, _connectionName);
    if (!frame || path.empty())
        return std::nullopt;
    std::optional<Clock::time_point> deadline;
    // Fixed once for the whole call; the retries and their pauses use up the same allowance as the
    // reply.
    if (m_config.callTimeLimit)
        deadline = Clock::now() + *m_config.callTimeLimit;
    const CallEnd end(deadline, m_config.cancelFd);
    int fd = -1;
    for (int attempt = 0; attempt < m_config.tries && fd < 0; ++attempt) {
        if (end.over())
            return std::nullopt;
        // A call that may not wait without bound does not wait for room in the server's queue either.
        fd = platform::ConnectUnix(path, m_config.folderUid, m_config.callTimeLimit || m_config.cancelFd >= 0);
        platform::PeerCredentials server;
        // The peer's uid is checked before anything is written, so a server outside the set does
        // not see the request. Resetting `fd` makes the loop treat it like a failed connect.
        if (fd >= 0 && (!platform::PeerCredentialsOf(fd, server) || m_config.trustedServers.count(server.uid) == 0)) {
            close(fd);
            fd = -1;
        }
        if (fd < 0 && !end.pause(m_config.retryDelay))
            return std::nullopt;
    }
    if (fd < 0)
        return std::nullopt;
    // From here on the request may have reached the peer: it is never sent again.
    std::optional<IPCValue> reply;
    unsigned char header[4];
    if (SendFull(fd, frame->data(), frame->size(), end) && ReadFull(fd, header, sizeof header, end)) {
        // The announced length is bounded before it sizes the buffer, so a header cannot ask for
        // more than kMaxFrame bytes.
        if (std::optional<uint32_t> length = ipcwire::FrameLength(header)) {
            std::string payload(*length, '\0');
            if (ReadFull(fd, payload.data(), payload.size(), end))
                reply = ipcwire::Decode(payload);
        }
    }
    close(fd);
    return reply;
}

bool IPCRemoteInvoker::remoteInvoke(const std::string& className, const std::optional<std::string>& identifier,
                                    const std::string& selector, const std::optional<IPCArray>& params)
{
    // A null reply still counts as an answer; only a missing one gives false.
    return invokeRemoteSelector(ipcwire::kRemoteInvoke, function2Array(className, identifier, selector, params))
        .has_value();
}

IPCValue IPCRemoteInvoker::remoteInvokeWithReturnValue(const std::string& className,
                                                       const std::optional<std::string>& identifier,
                                                       const std::string& selector, const std::optional<IPCArray>& params)
{
    std::optional<IPCValue> reply = invokeRemoteSelector(ipcwire::kRemoteInvokeWithReturnValue,
                                                         function2Array(className, identifier, selector, params));
    // A missing reply and a null result look alike here. Callers that must tell them apart need
    // invokeRemoteSelector.
    return reply ? *reply : IPCValue();
}
