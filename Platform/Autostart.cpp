/*
 * Turns a program's start at login on or off for one user, with the entry file itself as the only
 * state: nothing is cached, so each query reads it again. The location comes from the environment
 * or, failing that, the password database. Enabling creates the directory, builds the whole text
 * with the program quoted for Exec, and swaps the file in by rename; disabling deletes it.
 */
#include "Autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform {
namespace {

std::string HomeDirectory()
{
    const char* home = std::getenv("HOME");
    // A relative HOME is passed over like an unset one, since the result would then depend on the
    // current directory.
    if (home && home[0] == '/')
        return home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when no entry matches, so found is tested too. pw_dir points into
    // buffer, and the returned string copies it before buffer is freed.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// Creates `path` and its missing parents (0700: the configuration is the user's alone).
bool MakeDirectories(const std::string& path)
{
    if (path.empty())
        return false;
    // Starting at 1 keeps the leading slash from yielding an empty prefix: "/a/b" makes "/a", then
    // "/a/b".
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the end result is
    // checked to be a directory.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool WriteFileAtomically(const std::string& directory, const std::string& path, const std::string& contents)
{
    // The temporary file sits beside the target because rename cannot cross file systems.
    std::string temp = directory + "/.autostart-XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file with mode 0600; this opens it to other readers.
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < contents.size();) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that a crash does not leave the final name on
    // incomplete contents.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) {
        int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            // The new entry is already in place, so a failure to flush the directory does not
            // change the result.
            fsync(dir);
            close(dir);
        }
        return true;
    }
    unlink(temp.c_str());
    return false;
}

}  // namespace

std::string UserConfigHome()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return config;
    std::string home = HomeDirectory();
    return home.empty() ? std::string() : home + "/.config";
}

// Works in three passes whose order matters: percent signs, then quoting, then string escapes over
// the quoting's own backslashes. For a$b the second pass gives "a\$b" and the third "a\\$b".
std::string DesktopExecArgument(const std::string& argument)
{
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string doubled;
    for (char c : argument) {
        doubled += c;
        if (c == '%')
            doubled += '%';
    }
    std::string quoted = doubled;
    // An empty argument is quoted as well, otherwise it would vanish from the command line.
    if (argument.empty() || argument.find_first_of(reserved) != std::string::npos) {
        quoted = "\"";
        for (char c : doubled) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    // The string escapes of the file format apply on top of the quoting.
    std::string escaped;
    for (char c : quoted) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

AutostartEntry::AutostartEntry(std::string id, std::string name, std::string program)
    : m_id(std::move(id)), m_name(std::move(name)), m_program(std::move(program))
{
}

std::string AutostartEntry::Path() const
{
    std::string config = UserConfigHome();
    return config.empty() ? std::string() : config + "/autostart/" + m_id + ".desktop";
}

bool AutostartEntry::IsEnabled() const
{
    std::string path = Path();
    if (path.empty())
        return false;
    std::ifstream in(path);
    if (!in)
        return false;
    // Keys ahead of the first group header, or in another group such as an action's, do not count.
    bool inMainGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        size_t equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos)
            continue;
        std::string key = Trim(line.substr(0, equals)), value = Trim(line.substr(equals + 1));
        if (key == "Hidden" && value == "true")
            return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false")
            return false;
    }
    return true;
}

bool AutostartEntry::SetEnabled(bool enabled) const
{
    std::string path = Path();
    if (path.empty())
        return false;
    // An entry that is already absent counts as disabled.
    if (!enabled)
        return unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string directory = path.substr(0, path.rfind('/'));
    if (!MakeDirectories(directory))
        return false;
    std::string name;
    // A line break in the name would end the Name line and let the rest be read as a key of its
    // own.
    for (char c : m_name)
        name += c == '\n' ? ' ' : c;
    std::string contents = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=" + name + "\n"
                           "Exec=" + DesktopExecArgument(m_program) + "\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n";
    return WriteFileAtomically(directory, path, contents);
}

}  // namespace platform
