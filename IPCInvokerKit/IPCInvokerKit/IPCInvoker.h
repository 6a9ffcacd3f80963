#pragma once
// The serving side of a named connection. It serves <runtime>/<uid>/<name> on a thread of its own,
// accepts only peers whose uid it lists (checked with SO_PEERCRED before a byte is read), and
// runs only whitelisted selectors of registered objects (by identifier) or classes (without one).
// Calls run one at a time on the server thread unless the server is given workers (see
// IPCServerConfig); a method whose caller has left still runs to its end. See IPCWire.h for the
// format and IPCInvokable.h for handlers.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IPCInvokable.h"
#include "IPCValue.h"
#include "UnixSocket.h"

// A registered object: callable by a message that names its identifier and its class.
class IPCInvokeObject {
public:
    static std::shared_ptr<IPCInvokeObject> IPCInvokeObjectWithObj(std::shared_ptr<IPCInvokable> object,
                                                                   std::optional<std::string> identifier);
    bool isSelectorRegistered(const std::string& selector) const;
    void registerSelecter(const std::string& selector);  // stored once
    void unregisterSelecter(const std::string& selector);

    std::optional<std::string> objectIdentifier;
    std::shared_ptr<IPCInvokable> invokeObj;
    std::vector<std::string> registeredSelectors;
};

// A class whose class methods may be called: its handlers are the class's static ones.
class IPCClassWrapper {
public:
    static std::shared_ptr<IPCClassWrapper> IPCClassWrapperWithClass(std::shared_ptr<IPCInvokable> classObject);
    bool isSelectorRegistered(const std::string& selector) const;
    void registerSelecter(const std::string& selector);
    void unregisterSelecter(const std::string& selector);

    std::shared_ptr<IPCInvokable> classObj;
    std::vector<std::string> registeredSelectors;
};

struct IPCServerConfig {
    uid_t folderUid = getuid();        // the socket lives in <runtime>/<folderUid>/
    std::set<uid_t> allowedPeers;      // peer uids served; anyone else is closed on unread
    std::optional<uid_t> socketOwner;  // owner of the socket file (mode 0600); unset: folderUid
    std::string runtimeDir;            // "" : platform::RuntimeDir()
    // 0: calls run one at a time on the server thread, in the order their requests came in.
    // Otherwise each whole request runs on a thread of its own, at most this many at once for each
    // peer uid, so that calls that wait hold up neither other calls nor another uid's; a request
    // beyond that is closed at once, unanswered. Handlers must then be safe to run at once.
    size_t callsAtOncePerPeer = 0;
};

class IPCInvoker {
public:
    // Creates the server and starts serving. When this runs as root it first makes the runtime
    // folders (platform::PrepareUserRuntimeDir). Check isServing(): a name that cannot be bound
    // leaves a server that serves nothing, with the errno in bindError().
    static std::unique_ptr<IPCInvoker> IPCInvokerWithConnectionName(const std::string& name,
                                                                   const IPCServerConfig& config);
    ~IPCInvoker();  // stops serving and removes the socket it made, once calls under way have ended
    // Stops serving now (the socket it made is removed) and waits up to `grace` for calls under
    // way to end; false when some still run (the destructor would wait for them).
    bool stopServing(std::chrono::milliseconds grace);
    IPCInvoker(const IPCInvoker&) = delete;
    IPCInvoker& operator=(const IPCInvoker&) = delete;

    bool isServing() const { return m_listenFd >= 0; }
    int bindError() const { return m_bindError; }
    const std::string& socketPath() const { return m_socketPath; }

    // The registry; every operation may be called from any thread at any time.
    // A null object or one already registered is ignored; without an identifier an object can
    // only be reached through its class's wrapper, never by a message.
    void registerInvokeObject(const std::shared_ptr<IPCInvokable>& object, std::optional<std::string> identifier);
    void registerSelector(const std::shared_ptr<IPCInvokable>& object, const std::string& selector);
    void registerSelectorWithIdentifier(const std::string& identifier, const std::string& selector);
    void registerStaticSelector(const std::shared_ptr<IPCInvokable>& classObject, const std::string& selector);
    void unregisterSelector(const std::shared_ptr<IPCInvokable>& object, const std::string& selector);
    void unregisterSelectorWithIdentifier(const std::string& identifier, const std::string& selector);
    void unregisterStaticSelector(const std::shared_ptr<IPCInvokable>& classObject, const std::string& selector);
    void unregisterInvokeObject(const std::shared_ptr<IPCInvokable>& object);
    void unregisterInvokeObjectWithIdentifier(const std::string& identifier);

    // The two entry points ("__remoteInvoke:", "__remoteInvokeWithReturnValue:"), callable in
    // process too. A message of the wrong shape, an unknown target or selector, or an argument of
    // the wrong kind runs nothing and answers null. remoteInvoke answers null once it has run.
    IPCValue remoteInvoke(const IPCValue& message);
    IPCValue remoteInvokeWithReturnValue(const IPCValue& message);

    // During a call from a peer, on the thread that runs it: who called. nullopt elsewhere.
    static std::optional<platform::PeerCredentials> currentPeer();

private:
    IPCInvoker() = default;
    void threadMain();
    struct Pending;
    // Whether one more unfinished request of `uid` may be held beside `pending`.
    bool hasRoomFor(uid_t uid, const std::list<Pending>& pending) const;
    void readFrom(Pending& pending);
    void answer(Pending& pending);
    // Runs the request on a thread of its own (which closes it), or closes it unanswered when its
    // uid has as many calls under way as allowed.
    void answerOnWorker(Pending&& pending);
    // Joins the workers whose call has ended (all, and waiting for them, with `all`).
    void joinWorkers(bool all);
    std::optional<IPCValue> dispatch(const std::string& className, const std::optional<std::string>& identifier,
                                     const std::string& selector, const IPCArray& arguments);
    // Registers or unregisters (`change`) a selector on the object's wrappers, or on the one
    // registered under `identifier`.
    using SelectorChange = void (IPCInvokeObject::*)(const std::string&);
    void changeSelector(const std::shared_ptr<IPCInvokable>& object, const std::string& selector, SelectorChange change);
    void changeSelectorWithIdentifier(const std::string& identifier, const std::string& selector, SelectorChange change);

    std::string _connectionName;
    std::thread _renderThread;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<IPCInvokeObject>> _mapIdentifier2Obj;
    std::map<std::string, std::vector<std::shared_ptr<IPCInvokeObject>>> _mapClassName2Obj;
    std::vector<std::shared_ptr<IPCInvokable>> _arrayObjects;
    std::map<std::string, std::shared_ptr<IPCClassWrapper>> _mapClassName2ClassWrapper;

    std::set<uid_t> m_allowedPeers;
    std::string m_socketPath;
    int m_listenFd = -1;
    int m_stopFd = -1;
    int m_bindError = 0;

    // Calls under way on workers; started and joined by the server thread (and the destructor).
    struct Worker {
        std::thread thread;
        uid_t uid = 0;
        bool done = false;  // under m_workersMutex
    };
    size_t m_callsAtOncePerPeer = 0;
    std::mutex m_workersMutex;
    std::list<Worker> m_workers;
};
