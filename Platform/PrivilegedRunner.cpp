/*
 * Runs the program through TaskWrapper, either directly or with pkexec in front, and turns the way
 * it ended into a PrivilegedResult. The result starts as NotStarted, and the early returns leave
 * it so. Output and error text are kept for every program that was launched, also when pkexec's
 * status then changes the outcome.
 */
#include "PrivilegedRunner.h"

#include <unistd.h>

#include "TaskWrapper.h"

namespace platform {

const char* const kAdministratorPasswordRequired = "The administrator password is required to do this.";

SystemPrivilegedRunner::SystemPrivilegedRunner(std::string pkexec, bool forceThroughPkexec)
    : m_pkexec(std::move(pkexec)), m_forcePkexec(forceThroughPkexec)
{
}

PrivilegedResult SystemPrivilegedRunner::Run(const std::vector<std::string>& arguments)
{
    PrivilegedResult result;
    // An empty vector, an empty path or a relative one such as "mount" is answered with NotStarted
    // before anything is launched.
    if (arguments.empty() || arguments[0].empty() || arguments[0][0] != '/')
        return result;
    bool direct = geteuid() == 0 && !m_forcePkexec;
    TaskWrapper run;
    if (direct) {
        // pkexec would give the program a clean environment; so does the direct road.
        TaskWrapper::Options options;
        options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
        run = TaskWrapper::runTaskAtLaunchPath(arguments[0], {arguments.begin() + 1, arguments.end()}, options);
    } else {
        run = TaskWrapper::runTaskAtLaunchPath(m_pkexec, arguments);
    }
    if (!run.launched())
        return result;
    result.output = run.response.value_or("");
    result.errorOutput = run.errorMessage.value_or("");
    result.exitStatus = run.terminationSignal ? -1 : run.terminationStatus;
    result.outcome = PrivilegedResult::Outcome::Finished;
    // Only on the pkexec road: a program run directly that exits with 126 stays Finished with exit
    // status 126.
    if (!direct && run.terminationSignal == 0 && (run.terminationStatus == 126 || run.terminationStatus == 127))
        result.outcome = run.terminationStatus == 126 ? PrivilegedResult::Outcome::Dismissed
                                                      : PrivilegedResult::Outcome::NotAuthorized;
    return result;
}

std::shared_ptr<PrivilegedRunner> DefaultPrivilegedRunner()
{
    static auto runner = std::make_shared<SystemPrivilegedRunner>();
    return runner;
}

}  // namespace platform
