/*
 * Answers small questions about the process, the user and the system, and hands shell commands to
 * the task wrapper or the privileged runner. The shorter execBashCommand forwards to the one with
 * outputs, and the compatible mode takes that path too unless administrator rights are asked for.
 * Nothing is kept between calls.
 */
#include "SSUtility.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "KernelFilesystems.h"
#include "PrivilegedRunner.h"
#include "ProcessTable.h"
#include "ProductMount.h"
#include "TaskWrapper.h"

bool SSUtility::isSandboxOn()
{
    return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
}

std::string SSUtility::size2string(uint64_t bytes)
{
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // The loop goes on only while the value is above 1000, so 1000000 stops at "1000 KB" while
    // 1000500 reaches 1.0005 and prints as "1 MB". The unit bound keeps the index inside the
    // table.
    if (bytes >= 1001) {
        do {
            value /= 1000;
            ++unit;
        } while (value > 1000 && unit + 1 < std::size(units));
    }
    char text[64];
    std::snprintf(text, sizeof text, "%4.2f %s", value, units[unit]);
    std::string result = text;
    for (size_t at; (at = result.find(".00")) != std::string::npos;)
        result.erase(at, 3);
    return result;
}

bool SSUtility::isExtensionAllowed()
{
    if (isSandboxOn())
        return true;
    if (access("/dev/fuse", F_OK) != 0)
        return false;
    return platform::KernelListsFuse();
}

std::optional<std::string> SSUtility::currentHomeDirPath()
{
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The entry's strings live in the buffer, so the path is copied out before the buffer goes. An
    // unknown user can come back as status 0 with a null result, hence both tests.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

bool SSUtility::isFilePathAccessible(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

void SSUtility::accessFilePath(const std::string&, bool, const void*, const std::function<void()>& action)
{
    if (action)
        action();
}

std::string SSUtility::bsdname2vexorinNtfspath(const std::string& bsdName)
{
    return platform::ProductMountPoint(bsdName);
}

bool SSUtility::execBashCommand(const std::string& command)
{
    return execBashCommand(command, nullptr, nullptr);
}

bool SSUtility::execBashCommand(const std::string& command, std::optional<std::string>* response,
                                std::optional<std::string>* error)
{
    TaskWrapper task = TaskWrapper::runScript(command);
    if (response)
        *response = task.response;
    if (error)
        *error = task.errorMessage;
    return task.succeeded();
}

bool SSUtility::execBashCommandInCompatibleMode(const std::string& command, bool asAdministrator)
{
    if (!asAdministrator)
        return execBashCommand(command);
    return platform::DefaultPrivilegedRunner()->Run({"/bin/sh", "-c", command}).Succeeded();
}

bool SSUtility::isProcessRunning(const std::string& name)
{
    return platform::processIsRunning(name);
}
