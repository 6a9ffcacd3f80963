/*
 * Runs a program through the privileged runner or as a plain task, folding both kinds of result
 * into one success flag, output and error text, or hands a tool to the privileged runner on a
 * detached thread and drops its result.
 */
#include "RunScript.h"

#include <thread>

#include "PrivilegedRunner.h"
#include "TaskWrapper.h"

bool RunScript::runProcess(const std::string& path, const std::vector<std::string>& arguments, std::string* output,
                           std::optional<std::string>* errorDescription, bool asAdministrator)
{
    bool ok = false;
    std::string out, err;
    bool dismissed = false;
    if (asAdministrator) {
        // The privileged runner takes the program as the first element of its vector; the task
        // wrapper takes it apart from the arguments.
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        platform::PrivilegedResult result = platform::DefaultPrivilegedRunner()->Run(argv);
        ok = result.Succeeded();
        dismissed = result.outcome == platform::PrivilegedResult::Outcome::Dismissed;
        out = std::move(result.output);
        err = std::move(result.errorOutput);
    } else {
        TaskWrapper task = TaskWrapper::runTaskAtLaunchPath(path, arguments);
        ok = task.succeeded();
        out = task.response.value_or("");
        err = task.errorMessage.value_or("");
    }
    if (ok) {
        // Both result pointers may be null; success leaves `errorDescription` as it was, and
        // failure leaves `output` as it was.
        if (output)
            *output = std::move(out);
        return true;
    }
    if (errorDescription) {
        if (dismissed)
            *errorDescription = platform::kAdministratorPasswordRequired;
        else if (!err.empty())
            *errorDescription = std::move(err);
        else
            errorDescription->reset();
    }
    return false;
}

int32_t RunScript::RunTool(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return -1;
    // The authorization and the tool's run take their time; nobody waits for them.
    std::thread([path] { platform::DefaultPrivilegedRunner()->Run({path}); }).detach();
    return 0;
}
