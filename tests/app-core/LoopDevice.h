#pragma once
// Loop devices and commands for the tests that use real devices (as root only). Each test uses
// only the devices and mounts it made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
    explicit LoopDevice(const std::string& image)
    {
        std::string node = CommandOutput("losetup -f --show '" + image + "' 2>/dev/null");
        if (node.rfind("/dev/", 0) == 0)
            m_name = node.substr(5);
        // Partitions someone added by hand to this loop device earlier outlive its detaching; the
        // device is ours now, and so are they.
        if (!m_name.empty())
            Command("partx -d " + this->node());
    }
    ~LoopDevice() { detach(); }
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
    std::string m_name;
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
