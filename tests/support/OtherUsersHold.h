#pragma once
// Another local user (uid 4243) holding a file as a program that may only read it can: a record
// lock, an flock or a plain open. For the tests that show such a holder keeps no one out.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Held from construction until the object goes.
class OtherUsersHold {
public:
    enum Kind { RecordLock, OfdRecordLock, SharedFlock, ExclusiveFlock, ReadOpen };
    static constexpr uid_t kUser = 4243;

    OtherUsersHold(const std::string& path, Kind kind)
    {
        int ready[2], stop[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(stop[1]);
            char held = 0;
            if (setgroups(0, nullptr) == 0 && setgid(kUser) == 0 && setuid(kUser) == 0) {
                const int fd = open(path.c_str(), O_RDONLY);
                struct flock lock {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                bool ok = fd >= 0;
                if (ok && kind == RecordLock)
                    ok = fcntl(fd, F_SETLK, &lock) == 0;
                else if (ok && kind == OfdRecordLock)
                    ok = fcntl(fd, F_OFD_SETLK, &lock) == 0;
                else if (ok && kind != ReadOpen)
                    ok = flock(fd, (kind == SharedFlock ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
                held = ok ? 1 : 0;
            }
            (void)!write(ready[1], &held, 1);
            (void)!read(stop[0], &held, 1);  // until the test closes its end
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        m_stop = stop[1];
        char held = 0;
        m_held = m_pid > 0 && read(ready[0], &held, 1) == 1 && held == 1;
        close(ready[0]);
    }
    ~OtherUsersHold()
    {
        if (m_stop >= 0)
            close(m_stop);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool held() const { return m_held; }

private:
    pid_t m_pid = -1;
    int m_stop = -1;
    bool m_held = false;
};

