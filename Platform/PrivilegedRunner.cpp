#include "PrivilegedRunner.h"

#include <unistd.h>

#include "SpawnCapture.h"

namespace platform {

const char* const kAdministratorPasswordRequired = "The administrator password is required to do this.";

SystemPrivilegedRunner::SystemPrivilegedRunner(std::string pkexec, bool forceThroughPkexec)
    : m_pkexec(std::move(pkexec)), m_forcePkexec(forceThroughPkexec)
{
}

PrivilegedResult SystemPrivilegedRunner::Run(const std::vector<std::string>& arguments)
{
    PrivilegedResult result;
    if (arguments.empty() || arguments[0].empty() || arguments[0][0] != '/')
        return result;
    bool direct = geteuid() == 0 && !m_forcePkexec;
    CapturedRun run;
    if (direct) {
        // pkexec would give the program a clean environment; so does the direct road.
        run = SpawnAndCapture(arguments, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, true);
    } else {
        std::vector<std::string> argv{m_pkexec};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        run = SpawnAndCapture(argv);
    }
    if (!run.started)
        return result;
    result.output = std::move(run.output);
    result.errorOutput = std::move(run.errorOutput);
    result.exitStatus = run.signal ? -1 : run.exitStatus;
    result.outcome = PrivilegedResult::Outcome::Finished;
    if (!direct && run.signal == 0 && (run.exitStatus == 126 || run.exitStatus == 127))
        result.outcome = run.exitStatus == 126 ? PrivilegedResult::Outcome::Dismissed
                                               : PrivilegedResult::Outcome::NotAuthorized;
    return result;
}

std::shared_ptr<PrivilegedRunner> DefaultPrivilegedRunner()
{
    static auto runner = std::make_shared<SystemPrivilegedRunner>();
    return runner;
}

}  // namespace platform
