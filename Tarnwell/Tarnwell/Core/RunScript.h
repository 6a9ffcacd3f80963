#pragma once
// Running a program, as the user or as administrator, in place of AppleScript's "do shell
// script": always an argument vector, never a shell line built from the values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class RunScript {
public:
    // Runs `path` with `arguments` and waits. As administrator: directly when root, else through
    // pkexec. True when it ran and ended with status 0; `output` gets its standard output. On
    // failure `errorDescription` gets "The administrator password is required to do this." when
    // the authorization was dismissed, else the program's error output (nothing when empty).
    static bool runProcess(const std::string& path, const std::vector<std::string>& arguments, std::string* output,
                           std::optional<std::string>* errorDescription, bool asAdministrator);

    // Starts the tool with administrator rights and does not wait for it: 0 once it has been
    // handed over, -1 for a path that is not absolute.
    static int32_t RunTool(const std::string& path);
};
