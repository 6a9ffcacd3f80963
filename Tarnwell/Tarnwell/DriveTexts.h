#pragma once
// The application's own words about a drive: what it is doing now, and why an action on it failed
// and what to do about it. The helper's answers and reports (codes, "FAILED 20") never reach the
// user as they stand.
#include <QString>

#include <cstdint>
#include <string>

#include "DriveActivity.h"
#include "ProgressTracker.h"

namespace DriveTexts {

// "Unmounting...", or "Unmounting: waiting for the drive to answer..." for a call that waits.
QString doing(const DriveActivity::Doing& doing);

// A failed check or erase: `report` is the helper's failure report ("FAILED 20", "FAILED signal 9",
// "FAILED write-protected", "FAILED busy"), ProgressTracker::kNotStarted, or "" for a run that
// ended without one. `toolLineHelps`: the tool's own last line says more, and is shown after.
struct RunFailure {
  QString words;
  bool toolLineHelps = false;
};
RunFailure runFailure(ProgressStep::Sheet sheet, const std::string& report);

// Why an eject or unmount left the drive mounted (the helper answered 16, or the drive stayed
// mounted) or could not be done at all (-1), and what to do.
QString ejectFailure(int64_t result);

}  // namespace DriveTexts
