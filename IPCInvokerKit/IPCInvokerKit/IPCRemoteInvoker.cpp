#include "IPCRemoteInvoker.h"

#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "IPCWire.h"
#include "UnixSocket.h"

namespace {

bool ReadFull(int fd, void* data, size_t length)
{
    char* p = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = recv(fd, p, length, 0);
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

IPCRemoteInvoker IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName(const std::string& name, IPCClientConfig config)
{
    IPCRemoteInvoker client;
    client._connectionName = name;
    if (config.trustedServers.empty())
        config.trustedServers = {0, getuid()};
    client.m_config = std::move(config);
    return client;
}

IPCValue IPCRemoteInvoker::function2Array(const std::string& className, const std::optional<std::string>& identifier,
                                          const std::string& selector, const std::optional<IPCArray>& params)
{
    return IPCValue(IPCArray{IPCValue(className), identifier ? IPCValue(*identifier) : IPCValue(),
                             IPCValue(selector), params ? IPCValue(*params) : IPCValue()});
}

std::optional<IPCValue> IPCRemoteInvoker::invokeRemoteSelector(const std::string& entryPoint, const IPCValue& message)
{
    const std::optional<std::string> frame = ipcwire::EncodeFrame(IPCValue(IPCArray{IPCValue(entryPoint), message}));
    const std::string runtime = m_config.runtimeDir.empty() ? platform::RuntimeDir() : m_config.runtimeDir;
    const std::string path = platform::ConnectionPath(runtime, m_config.folderUid, _connectionName);
    if (!frame || path.empty())
        return std::nullopt;
    int fd = -1;
    for (int attempt = 0; attempt < m_config.tries && fd < 0; ++attempt) {
        fd = platform::ConnectUnix(path);
        platform::PeerCredentials server;
        if (fd >= 0 && (!platform::PeerCredentialsOf(fd, server) || m_config.trustedServers.count(server.uid) == 0)) {
            close(fd);
            fd = -1;
        }
        if (fd < 0)
            std::this_thread::sleep_for(m_config.retryDelay);
    }
    if (fd < 0)
        return std::nullopt;
    // From here on the request may have reached the peer: it is never sent again.
    std::optional<IPCValue> reply;
    unsigned char header[4];
    if (platform::SendAll(fd, frame->data(), frame->size()) && ReadFull(fd, header, sizeof header)) {
        if (std::optional<uint32_t> length = ipcwire::FrameLength(header)) {
            std::string payload(*length, '\0');
            if (ReadFull(fd, payload.data(), payload.size()))
                reply = ipcwire::Decode(payload);
        }
    }
    close(fd);
    return reply;
}

bool IPCRemoteInvoker::remoteInvoke(const std::string& className, const std::optional<std::string>& identifier,
                                    const std::string& selector, const std::optional<IPCArray>& params)
{
    return invokeRemoteSelector(ipcwire::kRemoteInvoke, function2Array(className, identifier, selector, params))
        .has_value();
}

IPCValue IPCRemoteInvoker::remoteInvokeWithReturnValue(const std::string& className,
                                                       const std::optional<std::string>& identifier,
                                                       const std::string& selector, const std::optional<IPCArray>& params)
{
    std::optional<IPCValue> reply = invokeRemoteSelector(ipcwire::kRemoteInvokeWithReturnValue,
                                                         function2Array(className, identifier, selector, params));
    return reply ? *reply : IPCValue();
}
