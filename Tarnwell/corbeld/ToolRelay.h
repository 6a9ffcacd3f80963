#pragma once
// Relaying a tool's output to the application as progress: code 0 "START", code 1 chunks of
// whole lines, code 2 "FAILED <status>" (or "FAILED signal <n>") when the tool failed, code 3
// "END" once it has been reaped and its output drained. Reading the tool never waits for the
// application: a sender thread delivers the queue in order.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PollLoop.h"
#include "Spawn.h"

enum ProgressCode { kProgressStart = 0, kProgressChunk = 1, kProgressFailed = 2, kProgressEnd = 3 };

// Splits output into whole lines, never inside a UTF-8 character; bytes that are not UTF-8 become
// U+FFFD. A line longer than kMaxLine is passed on in pieces of at most that size.
class LineChunker {
public:
    static constexpr size_t kMaxLine = 64 * 1024;
    std::vector<std::string> add(std::string_view bytes);
    // What is left at the end (a last line without a line break); nullopt when nothing.
    std::optional<std::string> finish();

private:
    std::string m_pending;
};

// Delivers progress in the order given on a thread of its own. When the application falls
// behind, chunks waiting next to each other are sent as one.
class ProgressSender {
public:
    using Send = std::function<void(int code, const std::string& text)>;
    explicit ProgressSender(Send send);
    ~ProgressSender();  // delivers what is queued, then stops
    void enqueue(int code, std::string text);
    // Blocks until everything queued so far has been delivered.
    void flush();

private:
    void run();
    Send m_send;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<int, std::string>> m_queue;
    bool m_sending = false;
    bool m_stopping = false;
    std::thread m_thread;
};

// "FAILED 18", "FAILED signal 9"; nullopt when the tool succeeded.
std::optional<std::string> FailureText(const platform::ExitInfo& end);

// A running tool whose output (standard output, and standard error when asked) is relayed. It
// lives on the poll loop until the tool has ended; `onEnd` runs there after END was queued.
class ToolRun : public std::enable_shared_from_this<ToolRun> {
public:
    // Starts the tool; 0, or the errno of a failed start (then nothing was queued, nothing runs).
    // `started` (when given) is set to the run, for stop().
    static int Start(platform::PollLoop& loop, ProgressSender& progress, platform::SpawnRequest request,
                     bool relayErrors, std::function<void()> onEnd, std::weak_ptr<ToolRun>* started = nullptr);

    // Ends the tool at once, for a helper that is ending: SIGTERM, SIGKILL after `grace`, reaped
    // when it has gone within another `grace` (else left to init); then as at the tool's own end.
    // Only once the loop no longer runs.
    void stop(std::chrono::milliseconds grace);

private:
    ToolRun(platform::PollLoop& loop, ProgressSender& progress) : m_loop(loop), m_progress(progress) {}
    void readOutput(bool toEnd);
    void finish();
    void closeOutput();
    void ended();

    platform::PollLoop& m_loop;
    ProgressSender& m_progress;
    std::function<void()> m_onEnd;
    LineChunker m_chunker;
    pid_t m_pid = 0;
    int m_output = -1;
    int m_pidfd = -1;
    int m_outputWatch = 0;
    int m_pidWatch = 0;
    std::shared_ptr<ToolRun> m_self;  // keeps the run alive while the loop watches it
};
