/*
 * Carries a tool's output from its pipe to the progress receiver. On the poll loop a run reads the
 * pipe, has the bytes cut into lines of valid UTF-8 and queues them; a separate sender thread
 * takes them off the queue, so a slow receiver does not hold up the loop. When the tool ends, the
 * rest of its output, a failure text if it failed, and END are queued in that order. A run owns
 * itself from a successful start until it ends or is stopped.
 */
#include "ToolRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "BlockProbe.h"
#include "Utf8.h"

std::vector<std::string> LineChunker::add(std::string_view bytes)
{
    m_pending.append(bytes);
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t newline = m_pending.find('\n', start);
        // A line shorter than kMaxLine goes out with its newline; a longer one is cut below even
        // if its newline has already arrived.
        if (newline != std::string::npos && newline - start < kMaxLine) {
            lines.push_back(platform::SanitizeUtf8(m_pending.substr(start, newline + 1 - start)));
            start = newline + 1;
            continue;
        }
        if (m_pending.size() - start >= kMaxLine) {
            // A line that will not end soon: pass on a piece that does not split a character.
            std::string_view piece = std::string_view(m_pending).substr(start, kMaxLine);
            size_t cut = platform::CompleteUtf8Prefix(piece);
            // With no complete character at the front the whole piece goes out, since a cut of 0
            // would repeat this loop forever.
            if (cut == 0)
                cut = piece.size();
            lines.push_back(platform::SanitizeUtf8(std::string(piece.substr(0, cut))));
            start += cut;
            continue;
        }
        break;
    }
    m_pending.erase(0, start);
    return lines;
}

std::optional<std::string> LineChunker::finish()
{
    if (m_pending.empty())
        return std::nullopt;
    std::string rest = platform::SanitizeUtf8(m_pending);
    m_pending.clear();
    return rest;
}

ProgressSender::ProgressSender(Send send) : m_send(std::move(send)), m_thread([this] { run(); }) {}

// Items still queued are sent before the join returns, because run() leaves only on an empty
// queue.
ProgressSender::~ProgressSender()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ProgressSender::enqueue(int code, std::string text)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.emplace_back(code, std::move(text));
    }
    m_changed.notify_all();
}

void ProgressSender::flush()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // An empty queue is not enough: the last item may have been taken off and still be on its way
    // through m_send.
    m_changed.wait(lock, [this] { return m_queue.empty() && !m_sending; });
}

void ProgressSender::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty())
            return;
        std::pair<int, std::string> item = std::move(m_queue.front());
        m_queue.pop_front();
        // Neighbouring chunks are joined into one message while other codes keep their place:
        // chunks "a" and "b" followed by END are sent as "ab", then END.
        while (item.first == kProgressChunk && !m_queue.empty() && m_queue.front().first == kProgressChunk) {
            item.second += m_queue.front().second;
            m_queue.pop_front();
        }
        m_sending = true;
        // Sending happens unlocked, so that enqueue() need not wait for the receiver.
        lock.unlock();
        m_send(item.first, item.second);
        lock.lock();
        m_sending = false;
        m_changed.notify_all();
    }
}

// Status 0 gives nothing, status 3 gives "FAILED 3", and an end by signal 9 gives "FAILED signal
// 9".
std::optional<std::string> FailureText(const platform::ExitInfo& end)
{
    if (end.exited && end.status == 0)
        return std::nullopt;
    if (end.exited)
        return "FAILED " + std::to_string(end.status);
    return "FAILED signal " + std::to_string(end.signal);
}

// Answers 0 or an errno value. On failure no tool is left running and `onEnd` is not called, so
// the caller must undo its own preparations.
int ToolRun::Start(platform::PollLoop& loop, ProgressSender& progress, platform::SpawnRequest request,
                   bool relayErrors, std::function<void()> onEnd, std::weak_ptr<ToolRun>* started)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return errno;
    request.stdoutFd = pipeFds[1];
    request.stderrFd = relayErrors ? pipeFds[1] : -1;
    pid_t pid = 0;
    const int error = platform::Spawn(request, pid);
    // Our copy of the write end must go, or the pipe would never report its end.
    close(pipeFds[1]);
    if (error != 0) {
        close(pipeFds[0]);
        return error;
    }
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::shared_ptr<ToolRun> run(new ToolRun(loop, progress));
    run->m_onEnd = std::move(onEnd);
    run->m_pid = pid;
    run->m_output = pipeFds[0];
    run->m_pidfd = platform::OpenPidFd(pid);
    if (run->m_pidfd < 0) {
        // Saved first, as the calls that follow may change errno.
        const int saved = errno;
        kill(pid, SIGKILL);
        platform::Reap(pid, true);
        close(pipeFds[0]);
        return saved;
    }
    // From here the run keeps itself alive; the watches hold plain pointers and rely on this until
    // ended() clears it.
    run->m_self = run;
    if (started)
        *started = run;
    // Watches are set up on the loop's thread, so that no callback runs before both ids are known.
    loop.post([weak = std::weak_ptr<ToolRun>(run)] {
        const std::shared_ptr<ToolRun> self = weak.lock();
        if (!self || !self->m_self)
            return;  // stopped before the loop came to it
        self->m_outputWatch =
            self->m_loop.watch(self->m_output, POLLIN, [self = self.get()](short) { self->readOutput(false); });
        self->m_pidWatch = self->m_loop.watch(self->m_pidfd, POLLIN, [self = self.get()](short) { self->finish(); });
    });
    return 0;
}

void ToolRun::readOutput(bool toEnd)
{
    if (m_output < 0)
        return;
    char buffer[65536];
    // At the end, what is buffered is read; a grandchild that keeps writing is not followed far.
    size_t budget = 4 << 20;
    for (;;) {
        const ssize_t n = read(m_output, buffer, sizeof buffer);
        if (n > 0) {
            for (std::string& line : m_chunker.add(std::string_view(buffer, static_cast<size_t>(n))))
                m_progress.enqueue(kProgressChunk, std::move(line));
            // With `toEnd`, 64 full reads of 65536 bytes use up the 4 MiB budget; a 65th is still
            // passed on, then reading stops.
            if (!toEnd || budget < static_cast<size_t>(n))
                return;  // one read per wake-up keeps the loop fair to others
            budget -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // The pipe ended (the tool, and any child it left, closed it).
            m_loop.unwatch(m_outputWatch);
            close(m_output);
            m_output = -1;
        }
        return;
    }
}

void ToolRun::finish()
{
    // Not blocking, so stop() can also call this for a tool that has not gone; nothing is then
    // changed and m_self stays set.
    std::optional<platform::ExitInfo> end = platform::Reap(m_pid, false);
    if (!end)
        return;
    // The tool has ended: what it wrote is in the pipe now; a grandchild's later output is not waited for.
    readOutput(true);
    closeOutput();
    if (std::optional<std::string> rest = m_chunker.finish())
        m_progress.enqueue(kProgressChunk, std::move(*rest));
    if (std::optional<std::string> failed = FailureText(*end))
        m_progress.enqueue(kProgressFailed, std::move(*failed));
    m_progress.enqueue(kProgressEnd, "END");
    ended();
}

void ToolRun::closeOutput()
{
    if (m_output >= 0) {
        // Unwatched before closing, since the descriptor's number can be reused as soon as it is
        // closed.
        m_loop.unwatch(m_outputWatch);
        close(m_output);
        m_output = -1;
    }
}

void ToolRun::ended()
{
    if (m_pidfd >= 0) {
        m_loop.unwatch(m_pidWatch);
        close(m_pidfd);
        m_pidfd = -1;
    }
    // Emptying m_self marks the run as over for stop() and for a watch setup still posted. The
    // local pointer holds the object until m_onEnd has returned; after that it may be gone, so
    // callers without a reference of their own must not touch it.
    std::shared_ptr<ToolRun> keep = std::move(m_self);  // this run ends with this call
    if (m_onEnd)
        m_onEnd();
}

void ToolRun::stop(std::chrono::milliseconds grace)
{
    if (!m_self)
        return;
    // finish() may drop the run's own reference, and m_self is still read afterwards.
    const std::shared_ptr<ToolRun> keep = m_self;
    // Polling the pidfd shows the end without reaping, which leaves the exit status for finish().
    // Both waits together last at most twice `grace`.
    const auto gone = [this](std::chrono::milliseconds limit) {
        pollfd end{m_pidfd, POLLIN, 0};
        return poll(&end, 1, static_cast<int>(limit.count())) > 0;
    };
    kill(m_pid, SIGTERM);
    if (!gone(grace)) {
        kill(m_pid, SIGKILL);
        gone(grace);
    }
    finish();
    if (m_self) {
        // Stuck in the kernel even after SIGKILL: not waited for, init reaps it.
        closeOutput();
        // There is no exit status to report, so END goes out without a failure text.
        m_progress.enqueue(kProgressEnd, "END");
        ended();
    }
}
