/*
 * Turns the progress codes and text of a running check or erase into drawing steps for its sheet.
 * begin resets the state, draws the first step and starts the work through a hook; updateProgress
 * then parses each message into reports, which wait in a queue. Delayed jobs on the main scheduler
 * take them out in order and apply them. The mutex guards the queue, the drive name and the
 * unfinished line. The tracker must be owned by a shared_ptr, as the jobs hold it weakly.
 */
#include "ProgressTracker.h"

#include <cctype>
#include <chrono>
#include <climits>

#include "Scheduler.h"

namespace {

constexpr auto kDrawDelay = std::chrono::milliseconds(300);
constexpr auto kMountDelay = std::chrono::seconds(1);

// The erase's bar position for each progress code; codes outside 0-3 give 0.
int64_t EraseStep(int64_t code)
{
    // Code 0 gives 10 and code 1 gives 50. Code 2 gives 0, which applyValue drops once the bar has
    // moved.
    static const int64_t steps[4] = {10, 50, 0, 100};
    return code >= 0 && code <= 3 ? steps[code] : 0;
}

}  // namespace

ProgressTracker::ProgressTracker(platform::Scheduler& main, Hooks hooks, std::function<void(const ProgressStep&)> draw,
                                 bool eraseOnly)
    : m_main(main), m_hooks(std::move(hooks)), m_draw(std::move(draw)), m_eraseOnly(eraseOnly)
{
}

// Skips leading white space, takes one sign and stops at the first character that is not a digit:
// " 45.7%" gives 45. Text without digits gives 0, the same as a real zero.
int64_t ProgressTracker::leadingInteger(const std::string& line)
{
    size_t at = 0;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
        ++at;
    bool negative = false;
    if (at < line.size() && (line[at] == '-' || line[at] == '+'))
        negative = line[at++] == '-';
    int64_t value = 0;
    for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])); ++at) {
        int digit = line[at] - '0';
        // Tested before multiplying, since signed overflow is undefined; a number too large stops
        // at INT64_MAX.
        if (value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

ProgressStep::Sheet ProgressTracker::sheet() const
{
    return m_action.load() == Check ? ProgressStep::Sheet::Check : ProgressStep::Sheet::Erase;
}

void ProgressTracker::beginCheck(const std::string& bsdName)
{
    begin(Check, bsdName);
}

void ProgressTracker::beginErase(const std::string& bsdName)
{
    begin(Erase, bsdName);
}

void ProgressTracker::begin(Action action, const std::string& bsdName)
{
    {
        std::lock_guard lock(m_mutex);
        m_bsdName = bsdName;
        m_partialLine.clear();
        // Jobs already posted for the last run find nothing of theirs left. Sequence numbers go on
        // counting, so such a job cannot draw a report of the new run either.
        m_pending.clear();
    }
    m_action = action;
    m_bar = 0;
    m_finished = false;

    ProgressStep step;
    step.sheet = sheet();
    step.reset = true;
    step.value = 0;
    if (action == Check) {
        step.log = kCheckStartLog;
        step.status = kChecking;
        step.appendDot = true;
    } else {
        step.log = kEraseStartLog;
        step.status = kFormatting;
    }
    if (m_draw)
        m_draw(step);

    // The receiver is set before the start, so that the first report has somewhere to go.
    if (m_hooks.becomeDelegate)
        m_hooks.becomeDelegate(shared_from_this());
    auto& start = action == Check ? m_hooks.startCheck : m_hooks.startErase;
    if (start)
        start(bsdName);
}

void ProgressTracker::startRefused()
{
    if (m_action.load() == None)
        return;
    // Behind the reports already queued: the helper sends its reason before it answers.
    Report report;
    report.kind = Report::Failure;
    report.text = kNotStarted;
    queue(std::move(report));
}

void ProgressTracker::updateProgress(int64_t code, const std::string& text)
{
    Action action = static_cast<Action>(m_action.load());
    // An erase-only tracker takes reports even if beginErase was not called; it then has no drive
    // name, so neither probe nor mount is called.
    if (action == None && m_eraseOnly)
        action = Erase;
    if (action == None)
        return;

    // Caught before the split by action, since a code 2 without this prefix is an ordinary step
    // for both.
    if (code == 2 && text.rfind("FAILED", 0) == 0) {
        Report report;
        report.kind = Report::Failure;
        report.text = text;
        queue(std::move(report));
        return;
    }

    if (action == Check) {
        if (code == 1) {
            // Only whole lines carry a percentage; a piece without its line end waits for the rest.
            std::string chunk;
            {
                std::lock_guard lock(m_mutex);
                // With "12\n3" and then "5\n", the first piece gives 12 and keeps "3", and the
                // second gives 35.
                chunk = m_partialLine + text;
                size_t lastEnd = chunk.rfind('\n');
                m_partialLine = lastEnd == std::string::npos ? chunk : chunk.substr(lastEnd + 1);
                chunk = lastEnd == std::string::npos ? std::string() : chunk.substr(0, lastEnd + 1);
            }
            for (size_t at = 0; at < chunk.size();) {
                size_t end = chunk.find('\n', at);
                int64_t value = leadingInteger(chunk.substr(at, end - at));
                at = end + 1;
                if (value < 0 || value > 100)
                    continue;
                Report report;
                report.value = value;
                queue(std::move(report));
            }
            return;
        }
        if (code == 3) {
            // The last line may come without a line end; it is queued ahead of the end, so that a
            // final 100 completes the check first.
            std::string rest;
            {
                std::lock_guard lock(m_mutex);
                rest.swap(m_partialLine);
            }
            int64_t value = leadingInteger(rest);
            // An empty remainder would read as 0, so it is ruled out.
            if (!rest.empty() && value >= 0 && value <= 100) {
                Report last;
                last.value = value;
                queue(std::move(last));
            }
            Report end;
            end.kind = Report::End;
            queue(std::move(end));
            return;
        }
        Report report;
        // Draws another dot while the bar is at 0 and is dropped later.
        report.value = 0;
        queue(std::move(report));
        return;
    }

    // Erase: fixed steps by code.
    if (code == 3) {
        Report end;
        end.kind = Report::End;
        std::string name;
        {
            std::lock_guard lock(m_mutex);
            name = m_bsdName;
        }
        // The probe runs on the calling thread, outside the lock. Only NotNtfs fails the erase; an
        // Unknown verdict still completes it.
        end.verdict = m_hooks.probe && !name.empty() ? m_hooks.probe(name) : Verdict::Unknown;
        queue(std::move(end));
        return;
    }
    Report report;
    report.value = EraseStep(code);
    report.hasText = !text.empty();
    queue(std::move(report));
}

void ProgressTracker::queue(Report report)
{
    uint64_t sequence;
    {
        std::lock_guard lock(m_mutex);
        sequence = report.sequence = m_nextSequence++;
        m_pending.push_back(std::move(report));
    }
    // Each posted job draws the reports up to its own, so the order holds whatever order the
    // scheduler gives jobs that fall due together; a reset in between leaves them nothing.
    std::weak_ptr<ProgressTracker> weak = weak_from_this();
    // If job 5 runs before job 4, it draws both reports and job 4 finds nothing.
    m_main.postAfter(kDrawDelay, [weak, sequence] {
        if (auto self = weak.lock())
            self->applyUpTo(sequence);
    });
}

void ProgressTracker::applyUpTo(uint64_t sequence)
{
    for (;;) {
        Report report;
        {
            std::lock_guard lock(m_mutex);
            if (m_pending.empty() || m_pending.front().sequence > sequence)
                return;
            report = std::move(m_pending.front());
            m_pending.pop_front();
        }
        // Applied outside the lock, because applyValue takes the same mutex to read the drive
        // name.
        apply(report);
    }
}

void ProgressTracker::apply(const Report& report)
{
    // A result is final: the end that follows a check's 100 is ignored here instead of being drawn
    // as a failure.
    if (m_finished)
        return;
    switch (report.kind) {
    case Report::Value:
        applyValue(report.value, report.hasText);
        return;
    case Report::Failure:
        fail(report.text);
        return;
    case Report::End:
        if (sheet() == ProgressStep::Sheet::Check) {
            // A check that ended without reporting 100 per cent did not run through.
            fail("");
            return;
        }
        if (report.verdict == Verdict::NotNtfs) {
            fail("");
            return;
        }
        applyValue(100, true);
        return;
    }
}

void ProgressTracker::applyValue(int64_t value, bool hasText)
{
    bool check = sheet() == ProgressStep::Sheet::Check;
    // The bar does not move back, but an equal value passes and is drawn, which can add a dot.
    if (value < m_bar)
        return;
    int64_t old = m_bar;
    if (old == 100)
        return;  // already completed; nothing left to change
    m_bar = value;

    ProgressStep step;
    step.sheet = sheet();
    step.value = value;
    if (check) {
        if (value < 100) {
            step.status = kChecking;
            step.appendDot = true;
        }
    } else {
        step.status = kFormatting;
        step.appendDot = hasText;
    }
    if (value == 100) {
        step.status = kCompleted;
        step.completed = true;
        m_finished = true;
    }
    step.okEnabled = value == 100;
    if (m_draw)
        m_draw(step);

    if (step.completed && !check) {
        std::string name;
        {
            std::lock_guard lock(m_mutex);
            name = m_bsdName;
        }
        // The mount follows a second after the completed step; the name is copied now, and nothing
        // is mounted if the tracker is gone by then.
        std::weak_ptr<ProgressTracker> weak = weak_from_this();
        m_main.postAfter(kMountDelay, [weak, name] {
            auto self = weak.lock();
            if (self && self->m_hooks.mount && !name.empty())
                self->m_hooks.mount(name);
        });
    }
}

void ProgressTracker::fail(const std::string& failure)
{
    m_finished = true;
    ProgressStep step;
    step.sheet = sheet();
    // The bar stays at the last value reached.
    step.value = m_bar;
    step.status = kFailed;
    step.failed = true;
    step.failure = failure;
    step.okEnabled = true;
    if (m_draw)
        m_draw(step);
}
