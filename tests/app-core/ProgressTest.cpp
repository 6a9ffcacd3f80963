// Progress reports turned into what the check and erase sheets show: the tracker alone on
// virtual time, with a sheet that draws the steps as the window does.
#include <gtest/gtest.h>

#include "ProgressTracker.h"
#include "VirtualScheduler.h"

using namespace std::chrono_literals;

namespace {

// Draws steps the way the sheets do, into plain values.
struct Sheet {
    int64_t bar = 0;
    std::string log, status;
    bool ok = false;
    int completions = 0, failures = 0;
    std::vector<int64_t> drawnAt;  // virtual time of each step, ms

    // The order matters: a reset replaces the log before a dot or an ending is appended, so a step
    // that carries both keeps its dot. The bar is set by each step, but an empty status leaves the
    // earlier text standing.
    void draw(const ProgressStep& step)
    {
        if (step.reset)
            log = step.log;
        bar = step.value;
        if (!step.status.empty())
            status = step.status;
        if (step.appendDot)
            log += ".";
        if (step.completed) {
            ++completions;
            // The step itself says which sheet it is for, and that picks the closing line of the
            // log.
            log += step.sheet == ProgressStep::Sheet::Erase ? "\nFormatted!" : "\n<complete>";
        }
        if (step.failed) {
            ++failures;
            // A failure without a reason leaves "<failed >", which is what the rows with an empty
            // reason expect.
            log += "\n<failed " + step.failure + ">";
        }
        // Overwritten by each step, so the last step drawn decides whether the button ends up
        // enabled.
        ok = step.okEnabled;
    }
};

// One call of updateProgress. In the rows, code 0 comes with START, 1 with the tool's output, 2
// with a failure report and 3 with END.
struct Report {
    int64_t code;
    std::string text;
};

// One scripted run: the reports go in, and the fields from bar onwards are the state expected once
// all timers have fired. Completions, failures and mounts are counts, not flags, so a second
// completion or mount shows up as a failure.
struct TrackerRun {
    const char* title;
    ProgressTracker::Action action;
    std::vector<Report> reports;
    ProgressTracker::Verdict verdict;  // the erase's fresh probe
    int64_t bar;
    std::string log, status;
    bool ok;
    int completions, failures, mounts;
};

// Expected logs start from the tracker's own opening text, so the rows state just the dots and the
// ending.
const std::string kCheckLog = ProgressTracker::kCheckStartLog;
const std::string kEraseLog = ProgressTracker::kEraseStartLog;

}  // namespace

// How the erase rows add up: START puts the bar at 10, output at 50 and a good END at 100. START,
// one line of output, an empty report and END give three dots, as the empty one adds none. The
// verdict counts at the end: NotNtfs turns END into a failure with the bar left at 10 and no dot
// for END, while Unknown still completes and mounts.
TEST(ProgressTracker, ReportSequences)
{
    using V = ProgressTracker::Verdict;
    // A check's log gains one dot from its start alone, as the row with 150 and -5 shows. In the
    // chunk row, 10 and 20 are taken at once, the piece "3" is held, and "0%" with its line end
    // makes it 30: one dot plus three gives four. The bar does not go back, so 36 after 37 leaves
    // 37.
    const TrackerRun runs[] = {
        {"check: 37 then 36 keeps 37 and one dot more", ProgressTracker::Check,
         {{0, "START"}, {1, "37%\n"}, {1, "36%\n"}}, V::Unknown,
         37, kCheckLog + "...", "Checking now...", false, 0, 0, 0},
        {"check: 100 then END completes once", ProgressTracker::Check,
         {{0, "START"}, {1, "50%\n"}, {1, "100%\n"}, {3, "END"}}, V::Unknown,
         100, kCheckLog + "...\n<complete>", "Completed", true, 1, 0, 0},
        {"check: 150 and -5 change nothing", ProgressTracker::Check,
         {{1, "150%\n"}, {1, "-5%\n"}}, V::Unknown,
         0, kCheckLog + ".", "Checking now...", false, 0, 0, 0},
        {"check: a chunk is split into its lines, a piece waits for its line end", ProgressTracker::Check,
         {{1, "10%\n20%\n3"}, {1, "0%\n"}}, V::Unknown,
         30, kCheckLog + "....", "Checking now...", false, 0, 0, 0},
        {"check: END without 100 per cent is a failure", ProgressTracker::Check,
         {{0, "START"}, {1, "40%\n"}, {3, "END"}}, V::Unknown,
         40, kCheckLog + "...\n<failed >", "Failed", true, 0, 1, 0},
        {"check: the helper's failure report", ProgressTracker::Check,
         {{0, "START"}, {1, "40%\n"}, {2, "FAILED signal 9"}, {3, "END"}}, V::Unknown,
         40, kCheckLog + "...\n<failed FAILED signal 9>", "Failed", true, 0, 1, 0},
        {"erase: start, output, end; a dot per report with text; mount once a second later", ProgressTracker::Erase,
         {{0, "START"}, {1, "Creating NTFS volume structures.\n"}, {1, ""}, {3, "END"}}, V::Ntfs,
         100, kEraseLog + "...\nFormatted!", "Completed", true, 1, 0, 1},
        {"erase: code 2 that is no failure report at 50 changes nothing", ProgressTracker::Erase,
         {{0, "START"}, {1, "x\n"}, {2, "whatever"}}, V::Unknown,
         50, kEraseLog + "..", "Formatting...", false, 0, 0, 0},
        {"erase: negative and unknown codes count 0", ProgressTracker::Erase,
         {{-1, "x"}, {7, "y"}}, V::Unknown,
         0, kEraseLog + "..", "Formatting...", false, 0, 0, 0},
        {"erase: reaching 100 twice mounts once", ProgressTracker::Erase,
         {{0, "START"}, {3, "END"}, {3, "END"}}, V::Unknown,
         100, kEraseLog + "..\nFormatted!", "Completed", true, 1, 0, 1},
        {"erase: the tool failed: no completion, no mount", ProgressTracker::Erase,
         {{0, "START"}, {1, "Error\n"}, {2, "FAILED 1"}, {3, "END"}}, V::Ntfs,
         50, kEraseLog + "..\n<failed FAILED 1>", "Failed", true, 0, 1, 0},
        {"erase: no NTFS on the device afterwards: failed", ProgressTracker::Erase,
         {{0, "START"}, {3, "END"}}, V::NotNtfs,
         10, kEraseLog + ".\n<failed >", "Failed", true, 0, 1, 0},
    };

    for (const TrackerRun& run : runs) {
        SCOPED_TRACE(run.title);
        // Scheduler, sheet and tracker are new for each row, so virtual time starts at zero and no
        // timer of an earlier row can fire here.
        platform::VirtualScheduler main;
        Sheet sheet;
        int mounts = 0, starts = 0;
        std::shared_ptr<SSDiskManagerDelegate> delegate;
        ProgressTracker::Hooks hooks;
        hooks.becomeDelegate = [&](std::shared_ptr<SSDiskManagerDelegate> d) { delegate = d; };
        // Both start hooks share one counter, and a run may start its action just once.
        hooks.startCheck = hooks.startErase = [&](const std::string& name) {
            EXPECT_EQ(name, "sdb1");
            ++starts;
        };
        hooks.mount = [&](const std::string& name) {
            EXPECT_EQ(name, "sdb1");
            EXPECT_GE(main.now(), 1000ms);  // never at once
            ++mounts;
        };
        hooks.probe = [&](const std::string&) { return run.verdict; };
        auto tracker = std::make_shared<ProgressTracker>(
            main, hooks, [&](const ProgressStep& step) {
                sheet.draw(step);
                sheet.drawnAt.push_back(main.now().count());
            });
        if (run.action == ProgressTracker::Check)
            tracker->beginCheck("sdb1");
        else
            tracker->beginErase("sdb1");
        // The tracker has made itself the delegate and started the action by the time the begin
        // call returns; no virtual time has passed yet.
        EXPECT_EQ(delegate, tracker);
        EXPECT_EQ(starts, 1);
        // All the reports arrive at virtual time 0, so they queue up behind the same 0.3 s delay.
        for (const Report& report : run.reports)
            tracker->updateProgress(report.code, report.text);
        // Nothing is drawn before 0.3 s (the reset was drawn at once, at 0).
        main.advance(299ms);
        EXPECT_EQ(sheet.drawnAt.size(), 1u);
        // Long enough for the delayed steps at 300 ms and for the mount that follows a successful
        // erase a second later.
        main.advance(5s);
        // Index 0 is the reset drawn at time 0. Every later step, endings included, must be drawn
        // at exactly 300 ms, so nothing may trickle in during the remaining seconds.
        for (size_t i = 1; i < sheet.drawnAt.size(); ++i)
            EXPECT_EQ(sheet.drawnAt[i], 300);
        EXPECT_EQ(sheet.bar, run.bar);
        EXPECT_EQ(sheet.log, run.log);
        EXPECT_EQ(sheet.status, run.status);
        EXPECT_EQ(sheet.ok, run.ok);
        EXPECT_EQ(sheet.completions, run.completions);
        EXPECT_EQ(sheet.failures, run.failures);
        EXPECT_EQ(mounts, run.mounts);
    }
}

TEST(ProgressTracker, ReportsOutsideARunAndAfterAResetAreDropped)
{
    platform::VirtualScheduler main;
    Sheet sheet;
    // The hooks stay empty throughout this test, so beginCheck below has to cope with unset
    // functions.
    ProgressTracker::Hooks hooks;
    auto ntfsPane = std::make_shared<ProgressTracker>(main, hooks, [&](const ProgressStep& s) { sheet.draw(s); });
    ntfsPane->updateProgress(1, "50%\n");
    main.advance(1s);
    EXPECT_EQ(sheet.log, "");  // no action confirmed yet: dropped

    // The other-drive pane takes every report as an erase's.
    Sheet other;
    // The last argument makes the pane accept reports without a begin call. Code 1 then counts 50,
    // as in an erase.
    auto otherPane = std::make_shared<ProgressTracker>(main, hooks, [&](const ProgressStep& s) { other.draw(s); }, true);
    otherPane->updateProgress(1, "x");
    main.advance(1s);
    EXPECT_EQ(other.bar, 50);

    // A report still on its way when a new run begins belongs to the old run.
    ntfsPane->beginCheck("sdb1");
    // This report is still waiting out its delay when the second beginCheck comes. If it were
    // drawn, the bar would read 80.
    ntfsPane->updateProgress(1, "80%\n");
    ntfsPane->beginCheck("sdb1");
    main.advance(1s);
    EXPECT_EQ(sheet.bar, 0);
    // The single dot is the new run's own; the dropped report leaves none behind.
    EXPECT_EQ(sheet.log, kCheckLog + ".");
}
