#pragma once
// The calling side of a named connection. Every call makes a connection of its own: up to 8
// tries to connect (50 ms sleep after each failure, the last one included), then the request is
// written once (never resent) and the reply awaited, without a time-out unless one is set. The
// socket must be a socket node of the folder's owner (never reached through a link), and the
// server one of the uids the client trusts (SO_PEERCRED); anything else counts as a failed try.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "IPCValue.h"

struct IPCClientConfig {
    uid_t folderUid = getuid();         // the peer's socket is in <runtime>/<folderUid>/
    std::set<uid_t> trustedServers;     // empty: root and our own uid
    std::string runtimeDir;             // "" : platform::RuntimeDir()
    int tries = 8;
    std::chrono::milliseconds retryDelay{50};
    // Time allowed for a whole call: connecting, sending and the reply. Unset: no limit.
    std::optional<std::chrono::milliseconds> callTimeLimit;
    // A descriptor that, once readable, ends the call under way and lets no new one start (-1: none).
    int cancelFd = -1;
};

class IPCRemoteInvoker {
public:
    static IPCRemoteInvoker IPCRemoteInvokerWithConnectionName(const std::string& name, IPCClientConfig config = {});

    // Calls the peer's "__remoteInvoke:"; returns once the peer's method has run, or the peer
    // could not be reached. True when the peer answered.
    bool remoteInvoke(const std::string& className, const std::optional<std::string>& identifier,
                      const std::string& selector, const std::optional<IPCArray>& params);
    // Calls the peer's "__remoteInvokeWithReturnValue:": the method's result, or null when the
    // peer could not be reached, ran nothing, or the method has no result.
    IPCValue remoteInvokeWithReturnValue(const std::string& className, const std::optional<std::string>& identifier,
                                         const std::string& selector, const std::optional<IPCArray>& params);

    // The four-element message: class name, identifier or null, selector, arguments or null.
    static IPCValue function2Array(const std::string& className, const std::optional<std::string>& identifier,
                                   const std::string& selector, const std::optional<IPCArray>& params);
    // Sends `message` to `entryPoint`; nullopt when no reply came (peer not reached, or the
    // connection ended before the reply was whole).
    std::optional<IPCValue> invokeRemoteSelector(const std::string& entryPoint, const IPCValue& message);

    const std::string& connectionName() const { return _connectionName; }

private:
    std::string _connectionName;
    IPCClientConfig m_config;
};
