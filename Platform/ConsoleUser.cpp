/*
 * Finds the uid at the console from one of two interchangeable sources, built by the factory
 * functions at the end. No answer is cached: currentConsoleUser() looks it up afresh, and the
 * descriptor from changeFd() only says that looking again is worthwhile. Call acknowledge() before
 * asking again, so that a change landing in between makes the descriptor readable once more
 * instead of being lost.
 */
#include "ConsoleUser.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

class LogindConsoleUser final : public ConsoleUserSource {
public:
    LogindConsoleUser()
    {
        // Without a monitor the seat can still be asked; only change notices are missing, and
        // changeFd() gives -1.
        if (sd_login_monitor_new(nullptr, &m_monitor) < 0)
            m_monitor = nullptr;
    }
    ~LogindConsoleUser() override
    {
        if (m_monitor)
            sd_login_monitor_unref(m_monitor);
    }
    int currentConsoleUser() override
    {
        uid_t uid = 0;
        if (sd_seat_get_active("seat0", nullptr, &uid) < 0)
            return -1;
        return static_cast<int>(uid);
    }
    int changeFd() override { return m_monitor ? sd_login_monitor_get_fd(m_monitor) : -1; }
    void acknowledge() override
    {
        if (m_monitor)
            sd_login_monitor_flush(m_monitor);
    }

private:
    sd_login_monitor* m_monitor = nullptr;
};

class FileConsoleUser final : public ConsoleUserSource {
public:
    explicit FileConsoleUser(std::string path) : m_path(std::move(path))
    {
        // The folder is watched, not the file, so the file may be missing at first or be replaced
        // by a rename. "/run/user" gives "/run", "/user" gives "/", and "user" gives ".".
        const size_t slash = m_path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : m_path.substr(0, slash));
        m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotify >= 0)
            inotify_add_watch(m_inotify, dir.c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB);
    }
    ~FileConsoleUser() override
    {
        if (m_inotify >= 0)
            close(m_inotify);
    }
    int currentConsoleUser() override
    {
        // The checks below use fstat on this descriptor, so they hold for the very file that is
        // read; O_NOFOLLOW refuses a symbolic link as the last part of the path.
        const int fd = open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat st {};
        char text[32] = {};
        ssize_t n = -1;
        // Only root may say who is at the console.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0)
            n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0)
            return -1;
        text[n] = '\0';
        char* end = nullptr;
        // strtol reports overflow only through errno and never clears it, so an older error would
        // spoil a good number.
        errno = 0;
        const long uid = strtol(text, &end, 10);
        while (end && (*end == '\n' || *end == ' ' || *end == '\t'))
            ++end;
        // "1000\n" gives 1000, while "1000x", "-5" or blanks alone give -1. The upper bound keeps
        // the uid within int.
        if (end == text || !end || *end != '\0' || errno || uid < 0 || uid > 0x7fffffff)
            return -1;
        return static_cast<int>(uid);
    }
    int changeFd() override { return m_inotify; }
    void acknowledge() override
    {
        char buffer[4096];
        // Reads until the non-blocking descriptor has nothing left, as one leftover event would
        // keep it readable. With no inotify descriptor the first read fails and the loop ends.
        while (read(m_inotify, buffer, sizeof buffer) > 0) {
        }
    }

private:
    std::string m_path;
    int m_inotify = -1;
};

}  // namespace

std::unique_ptr<ConsoleUserSource> MakeLogindConsoleUser()
{
    if (sd_booted() <= 0)
        return nullptr;
    return std::make_unique<LogindConsoleUser>();
}

std::unique_ptr<ConsoleUserSource> MakeFileConsoleUser(const std::string& path)
{
    return std::make_unique<FileConsoleUser>(path);
}

}  // namespace platform
