#include "ProcessPath.h"

#include <unistd.h>

#include <climits>
#include <string>

const char* G_GetCurrentProcessPath()
{
    // Worked out once: the program does not move while it runs, and callers keep the pointer.
    static const std::string path = [] {
        char target[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
        if (n <= 0)
            return std::string(".");
        std::string exe(target, static_cast<size_t>(n));
        size_t slash = exe.rfind('/');
        if (slash == std::string::npos)
            return std::string(".");
        return slash == 0 ? std::string("/") : exe.substr(0, slash);
    }();
    return path.c_str();
}
