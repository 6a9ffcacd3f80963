#pragma once
// Real things for the daemon tests, each made and ended by the test that uses it: a folder for
// runtime sockets and mount points, loop devices over images, background programs. Other tests
// (and other people's) use loop devices and mounts at the same time: only ours are touched.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MountTable.h"
#include "Spawn.h"
#include "TaskWrapper.h"

namespace daemontest {

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline bool HaveProgram(const std::string& name) { return !platform::FindProgram(name).empty(); }

// Runs a program found in PATH with an argument vector.
inline TaskWrapper Exec(const std::vector<std::string>& argv, std::optional<std::vector<std::string>> env = std::nullopt)
{
    TaskWrapper::Options options;
    options.environment = std::move(env);
    std::string program = platform::FindProgram(argv.at(0));
    return TaskWrapper::runTaskAtLaunchPath(program.empty() ? argv[0] : program,
                                            std::vector<std::string>(argv.begin() + 1, argv.end()), options);
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

inline std::optional<platform::MountEntry> MountAt(const std::string& point)
{
    for (const platform::MountEntry& entry : platform::ReadMountTable())
        if (entry.mountPoint == point)
            return entry;
    return std::nullopt;
}

// A folder under /tmp that other uids may enter (0755), removed with what is mounted in it.
class TestDir {
public:
    TestDir()
    {
        char pattern[] = "/tmp/tw-daemons-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "";
        chmod(m_path.c_str(), 0755);
    }
    ~TestDir()
    {
        if (m_path.empty())
            return;
        for (const platform::MountEntry& entry : platform::ReadMountTable())
            if (entry.mountPoint.rfind(m_path + "/", 0) == 0)
                umount2(entry.mountPoint.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A loop device over an image file; with `partitioned`, the image gets an MBR with one
// partition from 1 MiB on, and the partition's device is made with partx (this kernel reads no
// partition tables by itself); with `readOnly`, the device takes no writes (`losetup -r`: what a
// locked card is to the kernel). name() is the device to use.
class LoopDevice {
public:
    LoopDevice(const std::string& image, long long megabytes, bool partitioned = false, bool readOnly = false)
    {
        { std::ofstream create(image, std::ios::app); }
        if (truncate(image.c_str(), megabytes << 20) != 0)
            return;
        if (partitioned)
            WriteMbr(image, megabytes);
        TaskWrapper attach = Exec(readOnly ? std::vector<std::string>{"losetup", "-r", "-f", "--show", image}
                                           : std::vector<std::string>{"losetup", "-f", "--show", image});
        std::string node = attach.response.value_or("");
        while (!node.empty() && node.back() == '\n')
            node.pop_back();
        if (attach.terminationStatus != 0 || node.rfind("/dev/", 0) != 0)
            return;
        m_disk = node.substr(5);
        m_name = m_disk;
        if (partitioned) {
            Exec({"partx", "-a", node});
            const std::string part = m_disk + "p1";
            if (!WaitFor([&] { return access(("/dev/" + part).c_str(), F_OK) == 0; }, std::chrono::seconds(3)))
                return;
            m_name = part;
        }
    }
    ~LoopDevice()
    {
        if (m_disk.empty())
            return;
        // Partitions made with partx outlive the loop device's detaching: they go first, once
        // nothing holds them any more, or the next user of this loop number would find them.
        if (m_name != m_disk)
            WaitFor([&] {
                Exec({"partx", "-d", "/dev/" + m_disk});
                return access(("/sys/class/block/" + m_name).c_str(), F_OK) != 0;
            }, std::chrono::seconds(30));
        Exec({"losetup", "-d", "/dev/" + m_disk});
    }
    bool ok() const { return !m_name.empty() && access(node().c_str(), F_OK) == 0; }
    // The device is no longer ours (it was let go): it is left alone at the end.
    void forget() { m_disk.clear(); }
    const std::string& name() const { return m_name; }
    std::string node() const { return "/dev/" + m_name; }
    const std::string& disk() const { return m_disk; }

private:
    static void WriteMbr(const std::string& image, long long megabytes)
    {
        unsigned char mbr[512] = {};
        const uint32_t first = 2048, count = static_cast<uint32_t>((megabytes << 20) / 512) - first;
        unsigned char* entry = mbr + 446;
        entry[4] = 0x07;  // NTFS/exFAT
        for (int i = 0; i < 4; ++i) {
            entry[8 + i] = static_cast<unsigned char>(first >> (8 * i));
            entry[12 + i] = static_cast<unsigned char>(count >> (8 * i));
        }
        mbr[510] = 0x55;
        mbr[511] = 0xaa;
        const int fd = open(image.c_str(), O_WRONLY);
        if (fd >= 0) {
            if (pwrite(fd, mbr, sizeof mbr, 0) != static_cast<ssize_t>(sizeof mbr)) {
            }
            close(fd);
        }
    }

    std::string m_disk, m_name;
};

// A program running in the background until the test ends it.
class Background {
public:
    Background() = default;
    explicit Background(platform::SpawnRequest request, const std::string& log = "")
    {
        int out = -1;
        if (!log.empty()) {
            out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            request.stdoutFd = request.stderrFd = out;
        }
        if (platform::Spawn(request, m_pid) != 0)
            m_pid = 0;
        if (out >= 0)
            close(out);
    }
    Background(Background&& other) noexcept : m_pid(other.m_pid) { other.m_pid = 0; }
    Background& operator=(Background&& other) noexcept
    {
        stop();
        m_pid = other.m_pid;
        other.m_pid = 0;
        return *this;
    }
    ~Background() { stop(); }
    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // SIGTERM, then SIGKILL after `grace`; answers how it ended.
    std::optional<platform::ExitInfo> stop(std::chrono::milliseconds grace = std::chrono::seconds(2))
    {
        if (m_pid <= 0)
            return std::nullopt;
        kill(m_pid, SIGTERM);
        std::optional<platform::ExitInfo> end;
        WaitFor([&] { return (end = platform::Reap(m_pid, false)).has_value(); }, grace);
        if (!end) {
            kill(m_pid, SIGKILL);
            end = platform::Reap(m_pid, true);
        }
        m_pid = 0;
        return end;
    }

private:
    pid_t m_pid = 0;
};

// A process that holds `path` open for reading (descriptor 3) until the test ends it: a shell run
// by `prefix` (setpriv, unshare, ...; may be empty) that runs `setUp` first when given.
inline Background HoldOpen(const std::string& path, std::vector<std::string> prefix = {}, const std::string& setUp = "")
{
    prefix.insert(prefix.end(), {"/bin/sh", "-c", (setUp.empty() ? "" : setUp + " && ") + "exec 3<'" + path +
                                                      "' && exec sleep 60"});
    prefix[0] = platform::FindProgram(prefix[0]);
    platform::SpawnRequest request;
    request.argv = std::move(prefix);
    return Background(request);
}

// The holder has its descriptor once its shell has become `sleep`.
inline bool Holds(const Background& holder)
{
    return WaitFor([&] { return ReadFile("/proc/" + std::to_string(holder.pid()) + "/comm") == "sleep\n"; },
                   std::chrono::seconds(10));
}

// Another user (uid 4243, no right on any disk) holds a file named like the device node `node`:
// on a /dev of their own, in a user and mount namespace of theirs.
inline Background NamesakeHolder(const std::string& node)
{
    return HoldOpen(node, {"setpriv", "--reuid", "4243", "--regid", "4243", "--clear-groups", "unshare", "-Urm"},
                    "mount -t tmpfs none /dev && : > '" + node + "'");
}

// The other system's consistency check of an NTFS image: check-volume.
inline std::string CheckNtfsImage(const std::string& image)
{
    TaskWrapper check = TaskWrapper::runTaskAtLaunchPath(TW_ORACLE_TOOLS "/check-volume", {"ntfs", image});
    return check.terminationStatus == 0 ? "" : check.response.value_or("?") + check.errorMessage.value_or("");
}

}  // namespace daemontest
