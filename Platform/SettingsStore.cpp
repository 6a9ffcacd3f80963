/*
 * Keeps settings as one JSON object in a file, read anew for each question and replaced whole for
 * each change. The getters go through Snapshot, which takes the mutex and calls ReadObject; the
 * setters hand a small change to Update, which makes the folder, takes both locks, reads, changes
 * and passes the object to WriteObject. Nothing is cached, so a change by another process shows at
 * the next read. ReadObject and WriteObject take no lock themselves and rely on their callers for
 * it.
 */
#include "SettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "UniqueFd.h"

namespace platform {
namespace {

// Nothing the programs store comes near this; a bigger file is not ours and reads as absent.
constexpr size_t kMaxFileSize = 1 << 20;

using Fd = platform::UniqueFd;

std::string HomeDirectory()
{
    const char* home = getenv("HOME");
    if (home && home[0] == '/')
        return home;
    if (struct passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::string ParentOf(const std::string& path)
{
    // "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p with 0700 for what it makes; true when the folder exists afterwards.
bool MakeFolders(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // "/" and "." are their own parents, which ends the recursion.
    std::string parent = ParentOf(folder);
    if (parent != folder && !MakeFolders(parent))
        return false;
    // EEXIST covers another process making the folder between the stat and the mkdir.
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes; the loop goes on from where it stopped.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SettingsStore::SettingsStore(std::string path) : m_path(std::move(path)) {}

std::string SettingsStore::DefaultPath()
{
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string base = (config && config[0] == '/') ? std::string(config) : HomeDirectory() + "/.config";
    return base + "/Tarnwell/defaults.json";
}

SettingsStore& SettingsStore::Shared()
{
    static SettingsStore store(DefaultPath());
    return store;
}

nlohmann::json SettingsStore::ReadObject() const
{
    // O_NONBLOCK keeps the open from hanging on a FIFO put at this path; the S_ISREG test then
    // turns it away.
    Fd fd(open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxFileSize)
        return nlohmann::json::object();
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nlohmann::json::object();
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        // Checked again while reading, because the file may have grown since fstat.
        if (text.size() > kMaxFileSize)
            return nlohmann::json::object();
    }
    // With exceptions off, text that does not parse gives a discarded value, which is no object
    // and so ends as the empty one.
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    return object.is_object() ? object : nlohmann::json::object();
}

bool SettingsStore::WriteObject(const nlohmann::json& object) const
{
    // Invalid UTF-8 in a string is replaced; the default handler would throw here.
    std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string temp = m_path + ".tmp";
    Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return false;
    // An older temporary file may carry other modes; the settings are the user's alone.
    if (fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0 ||
        close(fd.release()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), m_path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a power cut. Its failure is not
    // reported, as the new file is already in place.
    Fd folder(open(ParentOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        fsync(folder.get());
    return true;
}

nlohmann::json SettingsStore::Snapshot() const
{
    // The file lock is not needed to read: a rename swaps whole files, so an open finds the old or
    // the new one.
    std::lock_guard lock(m_mutex);
    return ReadObject();
}

std::optional<bool> SettingsStore::GetBool(const std::string& key) const
{
    nlohmann::json object = Snapshot();
    auto it = object.find(key);
    // Nothing is converted: a stored 1 or "true" is no boolean and reads as absent.
    if (it == object.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> SettingsStore::GetString(const std::string& key) const
{
    nlohmann::json object = Snapshot();
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool SettingsStore::Update(const std::function<void(nlohmann::json& object)>& change)
{
    std::lock_guard lock(m_mutex);
    if (!MakeFolders(ParentOf(m_path)))
        return false;
    // The lock has a file of its own because each write renames a new file over the settings, and
    // a lock on the replaced one would no longer keep others out.
    std::string lockPath = m_path + ".lock";
    Fd lockFd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lockFd.get() < 0)
        return false;
    while (flock(lockFd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    // ReadObject, not Snapshot: the mutex is already held and is not recursive.
    nlohmann::json object = ReadObject();
    change(object);
    if (!object.is_object())
        return false;
    return WriteObject(object);  // closing the lock file gives up the lock
}

bool SettingsStore::SetBool(const std::string& key, bool value)
{
    return Update([&](nlohmann::json& object) { object[key] = value; });
}

bool SettingsStore::SetString(const std::string& key, const std::string& value)
{
    return Update([&](nlohmann::json& object) { object[key] = value; });
}

bool SettingsStore::Remove(const std::string& key)
{
    return Update([&](nlohmann::json& object) { object.erase(key); });
}

}  // namespace platform
