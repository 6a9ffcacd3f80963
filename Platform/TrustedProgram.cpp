/*
 * Checks that a program and each folder on the way to it are root's and closed to other writers,
 * and returns the path with its links resolved. TrustedProgram resolves the path once, then walks
 * it from / by descriptor, passing each step to RootOnly before opening the next from it. The
 * first failure ends the walk with its reason in why.
 */
#include "TrustedProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>


namespace platform {
namespace {

// The false it returns lets callers set the reason and fail in one expression; why may be null.
bool Fail(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
    return false;
}

// Root's and closed to everyone else.
bool RootOnly(int fd, const std::string& shown, bool folder, std::string* why)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return Fail(why, shown + ": " + strerror(errno));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return Fail(why, shown + (folder ? " is not a folder" : " is not a regular file"));
    if (st.st_uid != 0)
        return Fail(why, shown + " is owned by uid " + std::to_string(st.st_uid) + ", not root");
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return Fail(why, shown + " may be written by others than root");
    if (!folder && !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return Fail(why, shown + " is not executable");
    return true;
}

}  // namespace

std::optional<std::string> TrustedProgram(const std::string& path, std::string* why)
{
    if (path.empty() || path[0] != '/') {
        Fail(why, "\"" + path + "\" is not an absolute path");
        return std::nullopt;
    }
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        Fail(why, path + ": " + strerror(errno));
        return std::nullopt;
    }
    const std::string target = resolved;
    if (target == "/") {
        Fail(why, "/ is not a program");
        return std::nullopt;
    }
    int step = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool trusted = step >= 0 ? RootOnly(step, "/", true, why) : Fail(why, std::string("/: ") + strerror(errno));
    // Each step is opened from the one checked before it, never through a link: a step replaced
    // by a link since realpath() fails here instead of leading elsewhere.
    size_t start = 1;
    // For /usr/bin/tool the steps are usr, bin and tool, shown in messages as /usr, /usr/bin and
    // /usr/bin/tool.
    while (trusted && start < target.size()) {
        size_t end = target.find('/', start);
        const bool last = end == std::string::npos;
        if (last)
            end = target.size();
        const std::string shown = target.substr(0, end);
        // For a folder O_DIRECTORY makes a link fail to open. For the last step O_PATH with
        // O_NOFOLLOW opens the link itself, and RootOnly then refuses it as not a regular file.
        const int next = openat(step, target.substr(start, end - start).c_str(),
                                O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
        // Kept before close, which may change errno.
        const int error = errno;
        close(step);
        step = next;
        trusted = next >= 0 ? RootOnly(next, shown, !last, why) : Fail(why, shown + ": " + strerror(error));
        start = end + 1;
    }
    // After a failed openat step is -1 and its parent is already closed.
    if (step >= 0)
        close(step);
    if (!trusted)
        return std::nullopt;
    return target;
}

}  // namespace platform
