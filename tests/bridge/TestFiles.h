/*
 * Opens, reads and writes whole files by path, with a descriptor owner that closes on every way
 * out. ReadAll and WriteAll both build on it and report failure by their return value.
 */
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

// Plain POSIX file access for the tests, closing what they open.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    // Gives the result of close, which the destructor drops; clearing the descriptor keeps the
    // destructor from closing it twice.
    int Close()
    {
        int r = close(m_fd);
        m_fd = -1;
        return r;
    }

private:
    int m_fd;
};

// An empty file gives an empty string; only a failed open or read gives nullopt.
inline std::optional<std::string> ReadAll(const std::string& path)
{
    Fd fd(open(path.c_str(), O_RDONLY));
    if (!fd.ok())
        return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return content;
        content.append(buffer, static_cast<size_t>(n));
    }
}

inline bool WriteAll(const std::string& path, const std::string& content, int flags = O_WRONLY | O_CREAT | O_TRUNC,
                     mode_t mode = 0644)
{
    Fd fd(open(path.c_str(), flags, mode));
    if (!fd.ok())
        return false;
    // A short write counts as failure, and then the destructor closes the file.
    return write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()) && fd.Close() == 0;
}
