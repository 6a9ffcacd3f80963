#pragma once
// What the drive panes' check and erase sheets show, worked out from the helper's progress
// reports. The tracker is the drive manager's delegate while its run lasts; each report becomes
// a `ProgressStep` that reaches the main scheduler 0.3 s later, in the order the reports came.
// The window only draws the steps.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "SSDiskManagerDelegate.h"

namespace platform {
class Scheduler;
}

// One change of a progress sheet. Texts are English keys, to be localized by the window.
struct ProgressStep {
    enum class Sheet { Check, Erase };
    Sheet sheet = Sheet::Check;
    bool reset = false;      // the sheet starts over: bar at `value`, log replaced by `log`
    std::string log;         // with `reset`: the whole new log
    int64_t value = 0;       // where the bar stands after this step (0 to 100)
    std::string status;      // the new status text; empty leaves it as it is
    bool appendDot = false;  // one "." more at the end of the log
    bool completed = false;  // the run has just completed: the sheet's completion text follows the log
    bool failed = false;     // the run failed: the failure text follows the log
    std::string failure;     // with `failed`: the helper's report ("FAILED 1"), kNotStarted, or empty
    bool okEnabled = false;  // the sheet's OK button
};

class ProgressTracker : public SSDiskManagerDelegate, public std::enable_shared_from_this<ProgressTracker> {
public:
    enum Action : uint64_t { None = 0, Erase = 1, Check = 2 };
    // What a fresh look at the device says after an erase.
    enum class Verdict { Ntfs, NotNtfs, Unknown };

    static constexpr const char* kCheckStartLog = "Start to check, please wait \n";
    static constexpr const char* kEraseStartLog = "Prepare to format...\n\nFormat logs: \n\n";
    static constexpr const char* kPreparing = "Preparing...";
    static constexpr const char* kChecking = "Checking now...";
    static constexpr const char* kFormatting = "Formatting...";
    static constexpr const char* kCompleted = "Completed";
    static constexpr const char* kFailed = "Failed";
    // The failure of a run the helper did not start (it answered -1) without a report of its own.
    static constexpr const char* kNotStarted = "not started";

    // What the tracker does to the world; the drive manager's forms are wired by `forManager`.
    struct Hooks {
        // Makes this tracker the drive manager's delegate.
        std::function<void(std::shared_ptr<SSDiskManagerDelegate>)> becomeDelegate;
        // Start a check or an erase of the drive (in the background; the answer is not looked at).
        std::function<void(const std::string& bsdName)> startCheck, startErase;
        // Mount the drive read-write (in the background), after a completed erase.
        std::function<void(const std::string& bsdName)> mount;
        // Whether the drive now holds NTFS; called on the reporting thread at the erase's end.
        std::function<Verdict(const std::string& bsdName)> probe;
    };

    // Made with std::make_shared (it hands itself to the drive manager). `draw` runs on the main
    // scheduler's thread. `eraseOnly`: every report belongs to an erase (the other-drive pane);
    // otherwise reports are dropped until a check or an erase is begun (the NTFS pane).
    ProgressTracker(platform::Scheduler& main, Hooks hooks, std::function<void(const ProgressStep&)> draw,
                    bool eraseOnly = false);

    // On the main thread, after the user confirmed: resets the sheet (its first step is drawn at
    // once), becomes the delegate and starts the helper's work.
    void beginCheck(const std::string& bsdName);
    void beginErase(const std::string& bsdName);

    Action currentAction() const { return static_cast<Action>(m_action.load()); }

    // The helper answered the start with a failure (-1), on the main thread. A report of the
    // helper's own that came before the answer (why it refused) is shown instead.
    void startRefused();

    // SSDiskManagerDelegate, on the IPC server thread.
    void updateProgress(int64_t code, const std::string& text) override;
    bool progressContinue() override { return true; }

    // The leading decimal number of a line (blanks and a sign allowed before it), 0 when it has
    // none; saturates instead of overflowing.
    static int64_t leadingInteger(const std::string& line);

private:
    struct Report {
        enum Kind { Value, Failure, End } kind = Value;
        int64_t value = 0;
        bool hasText = false;
        std::string text;
        Verdict verdict = Verdict::Unknown;
        uint64_t sequence = 0;
    };

    void begin(Action action, const std::string& bsdName);
    void queue(Report report);
    void applyUpTo(uint64_t sequence);
    void apply(const Report& report);
    void applyValue(int64_t value, bool hasText);
    void fail(const std::string& failure);
    ProgressStep::Sheet sheet() const;

    platform::Scheduler& m_main;
    Hooks m_hooks;
    std::function<void(const ProgressStep&)> m_draw;
    bool m_eraseOnly;
    std::atomic<uint64_t> m_action{None};

    // Shared between the reporting thread and the main thread.
    std::mutex m_mutex;
    std::string m_bsdName;
    std::string m_partialLine;
    std::deque<Report> m_pending;
    uint64_t m_nextSequence = 1;

    // Main thread only: the sheet as drawn.
    int64_t m_bar = 0;
    bool m_finished = false;  // completed or failed: later reports of the run change nothing
};
