/*
 * Turns an operation or a failure report into a sentence for the user. For a failed run, the
 * report loses its prefix and is matched against causes shared by check and erase, then against
 * the check's own codes, and at last falls to a general sentence that quotes the detail. Those
 * general sentences, and the ones for a run without a report, also ask for the tool's last line to
 * be shown.
 */
#include "DriveTexts.h"

#include "AppTexts.h"

namespace {

// The English words double as the keys that doing() looks up with L. There is no default case, so
// compilers that check enum switches can warn when an operation is added; the return at the end
// covers a value outside the enum.
const char* Verb(DriveActivity::Operation operation) {
  switch (operation) {
    case DriveActivity::Operation::Open:
      return "Opening";
    case DriveActivity::Operation::Mount:
      return "Mounting";
    case DriveActivity::Operation::Unmount:
      return "Unmounting";
    case DriveActivity::Operation::Check:
      return "Checking";
    case DriveActivity::Operation::Erase:
      return "Erasing";
  }
  return "";
}

// The part of "FAILED <status>" / "FAILED signal <n>" after "FAILED ".
std::string Detail(const std::string& report) {
  static const std::string prefix = "FAILED ";
  // Searching from position 0 matches at the start and nowhere else. "FAILED 20" gives "20" and
  // "FAILED signal 9" gives "signal 9"; a report without the prefix comes back whole.
  return report.rfind(prefix, 0) == 0 ? report.substr(prefix.size()) : report;
}

}  // namespace

namespace DriveTexts {

QString doing(const DriveActivity::Doing& doing) {
  const QString verb = L(Verb(doing.operation));
  return doing.waiting ? LFormat("%@: waiting for the drive to answer...", {verb}) : LFormat("%@...", {verb});
}

RunFailure runFailure(ProgressStep::Sheet sheet, const std::string& report) {
  const bool check = sheet == ProgressStep::Sheet::Check;
  const std::string detail = Detail(report);
  // Compared as a whole, before the codes: this is the tracker's own marker, not a report from the
  // helper.
  if (report == ProgressTracker::kNotStarted)
    return {check ? L("The check was not started: Tarnwell's helper did not answer or could not reach the drive. "
                      "Make sure the drive is still connected, then try again.")
                  : L("The erase was not started: Tarnwell's helper did not answer or could not reach the drive. "
                      "Make sure the drive is still connected, then try again.")};
  // This cause and the next apply to both sheets, so they are tested before check and erase part
  // ways. They leave toolLineHelps false, since the words already say what to do.
  if (detail == "write-protected")
    return {check ? L("Nothing was checked: the drive is write-protected, and a check writes what it mends. Remove its "
                      "write protection (for example the lock switch of a memory card), connect it again and try "
                      "once more.")
                  : L("Nothing was erased: the drive is write-protected. Remove its write protection (for example the "
                      "lock switch of a memory card), connect it again and try once more.")};
  if (detail == "busy")
    return {check ? L("Nothing was checked: the drive is in use. Close the files and windows that use it, then try "
                      "again.")
                  : L("Nothing was erased: the drive is in use. Close the files and windows that use it, then try "
                      "again.")};
  // These numbers have a meaning for a check alone. "FAILED 20" from an erase skips this block and
  // ends as "Formatting failed (20)".
  if (check) {
    // The check's own statuses.
    if (detail == "20")
      return {L("Nothing was checked: Windows still holds this volume (it was hibernated, or shut down with fast "
                "startup) or has marked it for a check of its own. Start Windows on this drive and shut it down fully "
                "(hold Shift while you choose Shut down), or let Windows check the drive; then try again.")};
    if (detail == "18")
      return {L("Nothing was checked: the drive holds no NTFS volume that can be checked.")};
    if (detail == "19")
      return {L("Nothing was checked: the drive could not be read. Make sure it is connected and that no other "
                "program uses it, then try again.")};
    if (report.empty())
      return {L("The check ended before it was complete. Try again; if it fails again, check the drive on a Windows "
                "computer with chkdsk."),
              true};
    // Any other detail is quoted, so "FAILED signal 9" reads "stopped with an error (signal 9)".
    return {LFormat("The check stopped with an error (%@). Try again; if it fails again, check the drive on a Windows "
                    "computer with chkdsk.",
                    {QString::fromStdString(detail)}),
            true};
  }
  // An erase that failed without a report has no detail to quote, so it gets a sentence of its
  // own.
  if (report.empty())
    return {L("The drive holds no NTFS volume after the erase: formatting failed. Try again; if it fails again, the "
              "drive may be damaged."),
            true};
  return {LFormat("Formatting failed (%@). Try again; if it fails again, the drive may be damaged.",
                  {QString::fromStdString(detail)}),
          true};
}

// Any value but -1 gets the "occupied" words, 0 included: call it once the eject is known to have
// failed.
QString ejectFailure(int64_t result) {
  if (result == -1)
    return L("The drive could not be reached: it may have been unplugged, or Tarnwell's helper is not running. Plug "
             "it in again and try once more.");
  return L("Please check if the drive is occupied and try again later.");
}

}  // namespace DriveTexts
