#pragma once
// Loop devices and commands for the tests that use real devices (as root only). Each test uses
// only the devices and mounts it made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "MountTable.h"

// Runs a fixed command line and answers its standard output's first line.
inline std::string CommandOutput(const std::string& command)
{
    std::string line;
    if (FILE* out = popen(command.c_str(), "r")) {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, out))
            line = buffer;
        pclose(out);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

inline int Command(const std::string& command)
{
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveProgram(const char* name)
{
    return Command(std::string("command -v ") + name) == 0;
}

inline bool MountedAt(const std::string& path)
{
    for (const auto& entry : platform::ReadMountTable())
        if (entry.mountPoint == path)
            return true;
    return false;
}

class LoopDevice {
public:
    // `readOnly`: as a write-protected medium (`losetup -r`).
    explicit LoopDevice(const std::string& image, bool readOnly = false)
    {
        // Partitions someone added by hand to a loop device earlier outlive its detaching; the
        // device is ours now, and so are they. One still held (its user has not let go yet) cannot
        // be deleted: that device is kept aside until the end and another one taken.
        for (int tries = 0; tries < 16 && m_name.empty(); ++tries) {
            std::string node =
                CommandOutput(std::string("losetup ") + (readOnly ? "-r " : "") + "-f --show '" + image + "' 2>/dev/null");
            if (node.rfind("/dev/", 0) != 0)
                return;
            std::string name = node.substr(5);
            Command("partx -d " + node);
            if (HasPartitions(name))
                m_aside.push_back(name);
            else
                m_name = name;
        }
    }
    ~LoopDevice()
    {
        detach();
        for (const std::string& name : m_aside)
            Command("losetup -d /dev/" + name);
    }
    bool ok() const { return !m_name.empty(); }
    const std::string& name() const { return m_name; }
    std::string node() const { return "/dev/" + m_name; }
    void detach()
    {
        if (!m_name.empty() && !m_detached) {
            Command("partx -d " + node());
            Command("losetup -d " + node());
        }
        m_detached = true;
    }

private:
    static bool HasPartitions(const std::string& name)
    {
        const std::string dir = "/sys/class/block/" + name;
        for (int n = 1; n <= 128; ++n)
            if (access((dir + "/" + name + "p" + std::to_string(n)).c_str(), F_OK) == 0)
                return true;
        return false;
    }

    std::string m_name;
    std::vector<std::string> m_aside;
    bool m_detached = false;
};

// The backing file of a loop device as sysfs gives it ("" for other devices).
inline std::string LoopBackingFile(const std::string& name)
{
    std::ifstream in("/sys/class/block/" + name + "/loop/backing_file");
    std::string line;
    std::getline(in, line);
    return line;
}
