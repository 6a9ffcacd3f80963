#pragma once
// Runs a program as administrator, in place of "with administrator privileges": directly when
// this process is root, otherwise through `pkexec` with the same argument vector (never a shell
// string), so polkit asks for an administrator's authorization under the action that matches
// the program. The program's path must be absolute.
//
// pkexec's own answers are told apart from the program's: 126 means the user dismissed the
// authorization (`Dismissed`), 127 that it was refused or could not be obtained
// (`NotAuthorized`); any other status is the program's. Run blocks its caller until the program
// has ended: call it from a worker thread, never from the user interface's.
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The error text shown for a dismissed authorization.
extern const char* const kAdministratorPasswordRequired;

struct PrivilegedResult {
    enum class Outcome { Finished, Dismissed, NotAuthorized, NotStarted };
    Outcome outcome = Outcome::NotStarted;
    int exitStatus = -1;  // Finished: the program's exit status, -1 when a signal ended it
    std::string output;
    std::string errorOutput;

    bool Succeeded() const { return outcome == Outcome::Finished && exitStatus == 0; }
};

class PrivilegedRunner {
public:
    virtual ~PrivilegedRunner() = default;
    virtual PrivilegedResult Run(const std::vector<std::string>& arguments) = 0;
};

// The real runner. `pkexec` is its path; `forceThroughPkexec` takes that road also as root
// (tests of the road itself).
class SystemPrivilegedRunner : public PrivilegedRunner {
public:
    explicit SystemPrivilegedRunner(std::string pkexec = "/usr/bin/pkexec", bool forceThroughPkexec = false);
    PrivilegedResult Run(const std::vector<std::string>& arguments) override;

private:
    std::string m_pkexec;
    bool m_forcePkexec;
};

// A process-wide SystemPrivilegedRunner.
std::shared_ptr<PrivilegedRunner> DefaultPrivilegedRunner();

}  // namespace platform
