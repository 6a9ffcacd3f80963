/*
 * Reads framed calls from a Unix socket, finds their target in a registry and sends back the
 * handler's result. One server thread polls and accepts, and gathers requests piece by piece in
 * Pending records; a whole one goes through answer, an entry point and dispatch to the handler, on
 * that thread or on a worker. Two locks keep shared state apart: m_mutex guards the registry and
 * m_workersMutex the list of workers, and neither is held while a handler runs. Stopping goes in a
 * fixed order: wake and join the server thread, close the listening socket, then join the workers.
 */
#include "IPCInvoker.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <system_error>

#include "IPCWire.h"

namespace {

using Clock = std::chrono::steady_clock;
// A peer has this long from its connection to send its whole request.
constexpr std::chrono::seconds kRequestTime(5);
// A reply the peer does not take within this long is dropped.
constexpr int kReplyTimeMs = 5000;
// Requests read at one time. Each may announce a mebibyte: without a bound, a peer opening
// connection after connection makes the server hold as much as it likes for 5 seconds. Root has
// as many again of its own, and every other uid served keeps one that nobody else can fill.
constexpr size_t kMaxPending = 64;

// Thread-local because calls can run on several workers at once, and each handler must see its own
// caller. It is set only around the call in answer.
thread_local std::optional<platform::PeerCredentials> t_peer;

bool Contains(const std::vector<std::string>& list, const std::string& s)
{
    return std::find(list.begin(), list.end(), s) != list.end();
}

void AddOnce(std::vector<std::string>& list, const std::string& s)
{
    if (!Contains(list, s))
        list.push_back(s);
}

void Remove(std::vector<std::string>& list, const std::string& s)
{
    list.erase(std::remove(list.begin(), list.end(), s), list.end());
}

}  // namespace

// The wrapper starts with no selectors, so dispatch refuses everything on the object until one is
// registered.
std::shared_ptr<IPCInvokeObject> IPCInvokeObject::IPCInvokeObjectWithObj(std::shared_ptr<IPCInvokable> object,
                                                                         std::optional<std::string> identifier)
{
    auto wrapper = std::make_shared<IPCInvokeObject>();
    wrapper->invokeObj = std::move(object);
    wrapper->objectIdentifier = std::move(identifier);
    return wrapper;
}

bool IPCInvokeObject::isSelectorRegistered(const std::string& selector) const
{
    return Contains(registeredSelectors, selector);
}
void IPCInvokeObject::registerSelecter(const std::string& selector) { AddOnce(registeredSelectors, selector); }
void IPCInvokeObject::unregisterSelecter(const std::string& selector) { Remove(registeredSelectors, selector); }

std::shared_ptr<IPCClassWrapper> IPCClassWrapper::IPCClassWrapperWithClass(std::shared_ptr<IPCInvokable> classObject)
{
    auto wrapper = std::make_shared<IPCClassWrapper>();
    wrapper->classObj = std::move(classObject);
    return wrapper;
}

bool IPCClassWrapper::isSelectorRegistered(const std::string& selector) const
{
    return Contains(registeredSelectors, selector);
}
void IPCClassWrapper::registerSelecter(const std::string& selector) { AddOnce(registeredSelectors, selector); }
void IPCClassWrapper::unregisterSelecter(const std::string& selector) { Remove(registeredSelectors, selector); }

// ---- registry

void IPCInvoker::registerInvokeObject(const std::shared_ptr<IPCInvokable>& object, std::optional<std::string> identifier)
{
    if (!object)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Objects are compared by pointer. Registering the same one again under a second identifier
    // therefore changes nothing, and the first identifier stays in force.
    if (std::find(_arrayObjects.begin(), _arrayObjects.end(), object) != _arrayObjects.end())
        return;
    _arrayObjects.push_back(object);
    auto wrapper = IPCInvokeObject::IPCInvokeObjectWithObj(object, identifier);
    // The same wrapper goes into both maps, so a selector registered through the object is also
    // seen by dispatch, which looks it up by identifier.
    _mapClassName2Obj[object->className()].push_back(wrapper);
    // The latest registration wins an identifier: if A and then B register as "x", messages for
    // "x" reach B, while A stays in the other two collections.
    if (identifier)
        _mapIdentifier2Obj[*identifier] = wrapper;
}

// Goes from class name to wrappers, then picks by pointer, since several objects can share a class
// name. An object that was not registered matches no wrapper and nothing changes, so register the
// object before its selectors.
void IPCInvoker::changeSelector(const std::shared_ptr<IPCInvokable>& object, const std::string& selector,
                                SelectorChange change)
{
    if (!object)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = _mapClassName2Obj.find(object->className());
    if (it == _mapClassName2Obj.end())
        return;
    for (auto& wrapper : it->second)
        if (wrapper->invokeObj == object)
            ((*wrapper).*change)(selector);
}

void IPCInvoker::changeSelectorWithIdentifier(const std::string& identifier, const std::string& selector,
                                              SelectorChange change)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = _mapIdentifier2Obj.find(identifier);
    if (it != _mapIdentifier2Obj.end())
        ((*it->second).*change)(selector);
}

void IPCInvoker::registerSelector(const std::shared_ptr<IPCInvokable>& object, const std::string& selector)
{
    changeSelector(object, selector, &IPCInvokeObject::registerSelecter);
}

void IPCInvoker::registerSelectorWithIdentifier(const std::string& identifier, const std::string& selector)
{
    changeSelectorWithIdentifier(identifier, selector, &IPCInvokeObject::registerSelecter);
}

void IPCInvoker::registerStaticSelector(const std::shared_ptr<IPCInvokable>& classObject, const std::string& selector)
{
    if (!classObject)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lookup inserts a null entry for a class name seen for the first time, which is filled at
    // once. Later calls with another object of the same class name only add selectors: the first
    // object goes on handling the calls.
    auto& wrapper = _mapClassName2ClassWrapper[classObject->className()];
    if (!wrapper)
        wrapper = IPCClassWrapper::IPCClassWrapperWithClass(classObject);
    wrapper->registerSelecter(selector);
}

void IPCInvoker::unregisterSelector(const std::shared_ptr<IPCInvokable>& object, const std::string& selector)
{
    changeSelector(object, selector, &IPCInvokeObject::unregisterSelecter);
}

void IPCInvoker::unregisterSelectorWithIdentifier(const std::string& identifier, const std::string& selector)
{
    changeSelectorWithIdentifier(identifier, selector, &IPCInvokeObject::unregisterSelecter);
}

void IPCInvoker::unregisterStaticSelector(const std::shared_ptr<IPCInvokable>& classObject, const std::string& selector)
{
    if (!classObject)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = _mapClassName2ClassWrapper.find(classObject->className());
    // The wrapper stays in the map even when its last selector goes; dispatch then refuses the
    // class because no selector matches.
    if (it != _mapClassName2ClassWrapper.end())
        it->second->unregisterSelecter(selector);
}

// Takes the object out of all three collections under one lock, so no other thread finds it half
// registered. A call already dispatched still ends normally, because dispatch holds its own
// reference.
void IPCInvoker::unregisterInvokeObject(const std::shared_ptr<IPCInvokable>& object)
{
    if (!object)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    _arrayObjects.erase(std::remove(_arrayObjects.begin(), _arrayObjects.end(), object), _arrayObjects.end());
    auto byClass = _mapClassName2Obj.find(object->className());
    if (byClass != _mapClassName2Obj.end()) {
        auto& list = byClass->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& w) { return w->invokeObj == object; }),
                   list.end());
        // An emptied class entry is dropped. The reference `list` dies with it, so it must not be
        // used after this.
        if (list.empty())
            _mapClassName2Obj.erase(byClass);
    }
    // Matches on the object rather than on its identifier, so an identifier that another object
    // has since taken over is left alone.
    for (auto it = _mapIdentifier2Obj.begin(); it != _mapIdentifier2Obj.end();)
        it = it->second->invokeObj == object ? _mapIdentifier2Obj.erase(it) : std::next(it);
}

void IPCInvoker::unregisterInvokeObjectWithIdentifier(const std::string& identifier)
{
    // The object is copied out and the lock released before the next call, which locks the same
    // mutex; holding it across that call would deadlock.
    std::shared_ptr<IPCInvokable> object;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = _mapIdentifier2Obj.find(identifier);
        if (it == _mapIdentifier2Obj.end())
            return;
        object = it->second->invokeObj;
    }
    unregisterInvokeObject(object);
}

// ---- dispatch

std::optional<IPCValue> IPCInvoker::dispatch(const std::string& className, const std::optional<std::string>& identifier,
                                             const std::string& selector, const IPCArray& arguments)
{
    if (className.empty() || selector.empty())
        return std::nullopt;
    std::shared_ptr<IPCInvokable> target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (identifier) {
            auto it = _mapIdentifier2Obj.find(*identifier);
            // An identifier alone is not enough: the class name in the message must be that of the
            // object found. An unknown identifier does not fall back to the class wrapper.
            if (it == _mapIdentifier2Obj.end() || it->second->invokeObj->className() != className ||
                !it->second->isSelectorRegistered(selector))
                return std::nullopt;
            target = it->second->invokeObj;
        } else {
            auto it = _mapClassName2ClassWrapper.find(className);
            if (it == _mapClassName2ClassWrapper.end() || !it->second->isSelectorRegistered(selector))
                return std::nullopt;
            target = it->second->classObj;
        }
    }
    // Run outside the lock: a method may change the registry, and it keeps its object alive.
    return target->invoke(selector, arguments);
}

// The message is an array of exactly four: class name, identifier or null, selector, arguments or
// null. The shape is checked in full before any element is used.
IPCValue IPCInvoker::remoteInvokeWithReturnValue(const IPCValue& message)
{
    if (!message.isArray() || message.asArray().size() != 4)
        return IPCValue();
    const IPCArray& m = message.asArray();
    if (!m[0].isString() || !(m[1].isString() || m[1].isNull()) || !m[2].isString() ||
        !(m[3].isArray() || m[3].isNull()))
        return IPCValue();
    // Null chooses the class wrapper, while any string, even an empty one, is looked up as an
    // identifier.
    std::optional<std::string> identifier;
    if (m[1].isString())
        identifier = m[1].asString();
    // A lasting empty array lets both branches below yield a reference, so the argument array is
    // passed on without a copy.
    static const IPCArray kNoArguments;
    std::optional<IPCValue> result =
        dispatch(m[0].asString(), identifier, m[2].asString(), m[3].isArray() ? m[3].asArray() : kNoArguments);
    // A refused call and a handler without a result both give null, so the caller cannot tell them
    // apart.
    return result ? *result : IPCValue();
}

IPCValue IPCInvoker::remoteInvoke(const IPCValue& message)
{
    remoteInvokeWithReturnValue(message);
    return IPCValue();
}

std::optional<platform::PeerCredentials> IPCInvoker::currentPeer() { return t_peer; }

// ---- serving

struct IPCInvoker::Pending {
    // Nothing closes this automatically: whichever path drops the record must close the
    // descriptor, exactly once.
    int fd = -1;
    platform::PeerCredentials peer;
    Clock::time_point deadline;
    unsigned char header[4] = {};
    size_t headerHave = 0;
    uint32_t length = 0;  // payload length once the header is in
    std::string payload;
    bool done = false;    // a whole frame is in
    bool failed = false;  // drop it
};

// Always returns an object. A failed step records its errno and returns early with m_listenFd
// still -1 and no thread started, which is what isServing reports.
std::unique_ptr<IPCInvoker> IPCInvoker::IPCInvokerWithConnectionName(const std::string& name,
                                                                   const IPCServerConfig& config)
{
    std::unique_ptr<IPCInvoker> server(new IPCInvoker());
    server->_connectionName = name;
    server->m_allowedPeers = config.allowedPeers;
    server->m_callsAtOncePerPeer = config.callsAtOncePerPeer;
    const std::string runtime = config.runtimeDir.empty() ? platform::RuntimeDir() : config.runtimeDir;
    server->m_socketPath = platform::ConnectionPath(runtime, config.folderUid, name);
    if (server->m_socketPath.empty()) {
        server->m_bindError = EINVAL;
        return server;
    }
    // Root's socket is made in a folder of root's and only then moved into the user's folder.
    std::string staging;
    if (geteuid() == 0) {
        // If the uid has no account entry, the group id falls back to the same number as the uid.
        gid_t gid = static_cast<gid_t>(config.folderUid);
        if (const passwd* account = getpwuid(config.folderUid))
            gid = account->pw_gid;
        if (!platform::PrepareUserRuntimeDir(runtime, config.folderUid, gid) ||
            (staging = platform::PrepareStagingDir(runtime)).empty()) {
            server->m_bindError = errno;
            return server;
        }
    }
    server->m_listenFd =
        platform::ListenUnix(server->m_socketPath, config.socketOwner.value_or(config.folderUid), 0600, staging);
    if (server->m_listenFd < 0) {
        server->m_bindError = errno;
        return server;
    }
    server->m_stopFd = eventfd(0, EFD_CLOEXEC);
    // Started last, because the thread reads the fields and descriptors set above without a lock.
    // It holds a bare pointer to the server, which works because the destructor joins it before
    // the members go.
    server->_renderThread = std::thread([s = server.get()] { s->threadMain(); });
    return server;
}

IPCInvoker::~IPCInvoker()
{
    stopServing(std::chrono::milliseconds(0));
    joinWorkers(true);  // calls under way end first: they use the registry
    if (m_stopFd >= 0)
        close(m_stopFd);
}

// May be called again, for instance to wait longer after a false: the thread and socket steps are
// skipped once done. It must not run on the server thread, which cannot join itself.
bool IPCInvoker::stopServing(std::chrono::milliseconds grace)
{
    if (_renderThread.joinable()) {
        const uint64_t one = 1;
        // The count in the eventfd is never read back, so it stays readable and the server thread
        // sees the stop at its next poll even if it is busy now.
        if (write(m_stopFd, &one, sizeof one) < 0) {
        }
        _renderThread.join();
    }
    // Only after the join, since the server thread polls and accepts on this descriptor. From here
    // no new worker can start, so the list can only shrink.
    if (m_listenFd >= 0) {
        close(m_listenFd);
        unlink(m_socketPath.c_str());
        m_listenFd = -1;
    }
    // Workers are swept before the time is checked, so a grace of 0 still gives true when none is
    // left. With 50 ms the checks fall at about 0, 20, 40 and 60 ms, and the last one gives up.
    const Clock::time_point end = Clock::now() + grace;
    for (;;) {
        joinWorkers(false);
        {
            std::lock_guard<std::mutex> lock(m_workersMutex);
            if (m_workers.empty())
                return true;
        }
        if (Clock::now() >= end)
            return false;
        // With no descriptors, poll is just a 20 ms sleep.
        poll(nullptr, 0, 20);
    }
}

// Reads until the socket has no more to give, keeping its progress in the record. If 2 header
// bytes come first, headerHave stays at 2 and the next round asks for the other 2. The socket must
// be non-blocking, or one slow peer would hold up the whole server thread.
void IPCInvoker::readFrom(Pending& p)
{
    for (;;) {
        ssize_t n;
        if (p.headerHave < 4) {
            n = recv(p.fd, p.header + p.headerHave, 4 - p.headerHave, 0);
        } else {
            char buffer[65536];
            // Never asks for more than the frame still lacks: for a length of 100,000 the first
            // read takes at most 65,536 bytes and, if that fills, the next at most 34,464. An
            // empty frame must not get here, as a zero-byte recv returns 0 and would pass for a
            // departed peer.
            const size_t want = std::min<size_t>(sizeof buffer, p.length - p.payload.size());
            n = recv(p.fd, buffer, want, 0);
            if (n > 0)
                p.payload.append(buffer, static_cast<size_t>(n));
        }
        if (n == 0) {  // the peer left before its request was whole
            p.failed = true;
            return;
        }
        // An interrupted read is retried and an empty socket leaves the record as it is for a
        // later round; other errors drop the request.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                p.failed = true;
            return;
        }
        if (p.headerHave < 4) {
            p.headerHave += static_cast<size_t>(n);
            if (p.headerHave == 4) {
                std::optional<uint32_t> length = ipcwire::FrameLength(p.header);
                if (!length) {  // empty or oversized: not read on
                    p.failed = true;
                    return;
                }
                p.length = *length;
                p.payload.reserve(p.length);
            }
        } else if (p.payload.size() == p.length) {
            p.done = true;
            return;
        }
    }
}

void IPCInvoker::answer(Pending& p)
{
    // Stays null unless an entry point replaces it, so an undecodable request or an unknown entry
    // name is answered with null rather than with silence.
    IPCValue reply;
    std::optional<IPCValue> request = ipcwire::Decode(p.payload);
    if (request && request->isArray() && request->asArray().size() == 2 && request->asArray()[0].isString()) {
        const std::string& entry = request->asArray()[0].asString();
        const IPCValue& message = request->asArray()[1];
        t_peer = p.peer;
        if (entry == ipcwire::kRemoteInvoke)
            reply = remoteInvoke(message);
        else if (entry == ipcwire::kRemoteInvokeWithReturnValue)
            reply = remoteInvokeWithReturnValue(message);
        // The server thread goes on to serve other peers, so the caller must not remain visible
        // after the call.
        t_peer.reset();
    }
    std::optional<std::string> frame = ipcwire::EncodeFrame(reply);
    if (!frame)  // a result that cannot travel answers null
        frame = ipcwire::EncodeFrame(IPCValue());
    // The result is not looked at: whether or not the peer took the reply, the caller of this
    // method closes the connection next.
    platform::SendAll(p.fd, frame->data(), frame->size(), kReplyTimeMs);
}

void IPCInvoker::answerOnWorker(Pending&& p)
{
    std::list<Worker>::iterator worker;
    {
        std::lock_guard<std::mutex> lock(m_workersMutex);
        // Workers that have ended but are not yet joined do not count. With a limit of 2 and three
        // entries for the uid, one of them done, 2 are busy and the request is refused.
        const size_t busy = static_cast<size_t>(std::count_if(
            m_workers.begin(), m_workers.end(), [&](const Worker& w) { return w.uid == p.peer.uid && !w.done; }));
        if (busy >= m_callsAtOncePerPeer) {
            close(p.fd);  // refused at once rather than queued behind calls that wait
            return;
        }
        // The entry is made before its thread so that the thread has a place to report its end.
        // List iterators survive insertions, removals of other entries and splicing, so this one
        // stays valid for the worker's life.
        worker = m_workers.emplace(m_workers.end());
        worker->uid = p.peer.uid;
    }
    // Kept apart because p is moved into the thread's function before the start can fail, and the
    // handler below still has to close the connection.
    const int fd = p.fd;
    try {
        worker->thread = std::thread([this, worker, p = std::move(p)]() mutable {
            answer(p);
            close(p.fd);
            std::lock_guard<std::mutex> lock(m_workersMutex);
            worker->done = true;
        });
    } catch (const std::system_error&) {
        close(fd);
        std::lock_guard<std::mutex> lock(m_workersMutex);
        m_workers.erase(worker);
    }
}

void IPCInvoker::joinWorkers(bool all)
{
    // Ended workers are moved out under the lock and joined without it. A worker needs that lock
    // to set `done`, so joining while holding it would deadlock.
    std::list<Worker> ended;
    {
        std::lock_guard<std::mutex> lock(m_workersMutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            // Taken before the splice, after which `it` belongs to the other list and stepping on
            // from it would leave m_workers.
            auto next = std::next(it);
            if (all || it->done)
                ended.splice(ended.end(), m_workers, it);
            it = next;
        }
    }
    for (Worker& worker : ended)
        if (worker.thread.joinable())
            worker.thread.join();
}

bool IPCInvoker::hasRoomFor(uid_t uid, const std::list<Pending>& pending) const
{
    std::set<uid_t> holding;
    size_t mine = 0, others = 0;
    for (const Pending& p : pending) {
        holding.insert(p.peer.uid);
        if (p.peer.uid == uid)
            ++mine;
        else if (p.peer.uid != 0)
            ++others;
    }
    if (uid == 0)
        return mine < kMaxPending;
    // Example with uids 501 and 502 allowed and 502 holding nothing: 501 is refused once it holds
    // 63, since 63 + 0 + 1 is not below 64. 502 still gets in, since 0 + 63 + 0 is.
    size_t kept = 0;  // one for each other uid that holds none yet
    for (uid_t peer : m_allowedPeers)
        if (peer != 0 && peer != uid && holding.count(peer) == 0)
            ++kept;
    return mine + others + kept < kMaxPending;
}

void IPCInvoker::threadMain()
{
    std::list<Pending> pending;
    for (;;) {
        // Rebuilt every round: slot 0 is the stop signal, slot 1 the listening socket, and from
        // slot 2 on the pending requests in list order, which the reading loop relies on.
        std::vector<pollfd> fds{{m_stopFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        int timeout = -1;
        const Clock::time_point now = Clock::now();
        for (const Pending& p : pending) {
            fds.push_back(pollfd{p.fd, POLLIN, 0});
            // Rounded up so that poll does not wake just short of a deadline: 1.4 ms left gives 2.
            // Rounding down would end in zero timeouts that spin until the time has passed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
            // A negative timeout makes poll wait without limit, so a deadline already past must
            // become 0.
            const int ms = left < 0 ? 0 : static_cast<int>(left);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        // After an interruption the round goes on with the zeroed revents, just as after a
        // timeout, so deadlines are still judged.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            continue;
        if (fds[0].revents)
            break;
        joinWorkers(false);
        if (fds[1].revents) {
            for (;;) {
                // SOCK_NONBLOCK applies to the accepted socket, and readFrom depends on it. The
                // loop ends only when accept4 fails, so it counts on a listening socket that does
                // not block.
                const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                Pending p;
                p.fd = fd;
                if (!platform::PeerCredentialsOf(fd, p.peer) || m_allowedPeers.count(p.peer.uid) == 0) {
                    close(fd);  // not ours to serve: nothing read, nothing run
                    continue;
                }
                if (!hasRoomFor(p.peer.uid, pending)) {
                    close(fd);  // too many unfinished requests: this one is not read
                    continue;
                }
                // Set once and not moved when bytes arrive, so sending a request one byte at a
                // time gains a peer nothing.
                p.deadline = Clock::now() + kRequestTime;
                pending.push_back(std::move(p));
            }
        }
        // Read what came; answer the first whole request, or hand every whole one to a worker.
        // After a call on this thread (which may have run long) start a fresh round, so that
        // requests that arrived meanwhile are read before any deadline is judged.
        bool answered = false;
        // Advances in step with the list: an erase already moves `it` on, and the loop header
        // moves the index. Connections accepted this round sit at the end and have no slot, so
        // they wait for the next poll.
        size_t index = 2;
        for (auto it = pending.begin(); it != pending.end() && !answered; ++index) {
            Pending& p = *it;
            const bool polled = index < fds.size() && fds[index].fd == p.fd;  // new ones are not yet
            if (polled && fds[index].revents)
                readFrom(p);
            if (p.done && m_callsAtOncePerPeer > 0) {
                // The descriptor now belongs to answerOnWorker, which closes it on every path.
                // Closing it here as well could hit a descriptor that another thread has just been
                // given.
                answerOnWorker(std::move(p));
                it = pending.erase(it);
                continue;
            }
            if (p.done) {
                answer(p);
                answered = true;
            }
            if (p.done || p.failed) {
                close(p.fd);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        if (answered)
            continue;
        // The clock is read again after reading, and whole requests are gone from the list by now,
        // so one whose last bytes were just taken is not dropped for lateness.
        const Clock::time_point after = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (after >= it->deadline) {
                close(it->fd);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Requests still unfinished at the stop are closed unanswered.
    for (Pending& p : pending)
        close(p.fd);
}
