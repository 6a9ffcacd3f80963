#pragma once
// The application's small shared services: size texts, the product's mount point, process and
// FUSE tests, and running shell commands.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class SSUtility {
public:
    // True when the process environment holds APP_SANDBOX_CONTAINER_ID (never, in practice).
    static bool isSandboxOn();

    // "999 bytes", "1000 bytes", "1 KB", "1.50 KB", "1000 MB", ...: steps of 1000, and only a
    // count of 1001 or more moves to a larger unit.
    static std::string size2string(uint64_t bytes);

    // The product's mount point for a device name ("" for a name that may not reach a path).
    static std::string bsdname2vexorinNtfspath(const std::string& bsdName);

    // Whether a process other than this one has the command name `name` (as the kernel keeps it).
    static bool isProcessRunning(const std::string& name);

    // True when FUSE can be used: the kernel lists the fuse file system and /dev/fuse exists.
    static bool isExtensionAllowed();
    // No extension has to be allowed by the user on Linux.
    static bool shouldLoadAllowExtensionPrompt() { return false; }

    // The home directory of the user the application runs for; nullopt without a user entry.
    static std::optional<std::string> currentHomeDirPath();

    // Whether `path` exists (access test).
    static bool isFilePathAccessible(const std::string& path);
    // Runs `action` at once: there is no sandbox whose permission would have to be asked for.
    static void accessFilePath(const std::string& path, bool persistPermission, const void* parentWindow,
                               const std::function<void()>& action);

    // "/bin/sh" "-c" `command`, waited for: true when it ended with status 0. The outputs get its
    // standard output and error (nothing when not UTF-8).
    static bool execBashCommand(const std::string& command);
    static bool execBashCommand(const std::string& command, std::optional<std::string>* response,
                                std::optional<std::string>* error);
    // The same, as administrator when asked (directly as root, else through pkexec); the command
    // reaches the shell unchanged. True when it ended with status 0.
    static bool execBashCommandInCompatibleMode(const std::string& command, bool asAdministrator);
};
