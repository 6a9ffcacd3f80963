/*
 * Builds the filter that tells which disks a watcher accepts. The environment text is split into
 * entries, and the resulting function holds them against a disk's name, its parent's name and the
 * loop image behind either.
 */
#include "WatchScope.h"

#include <cstdlib>
#include <fstream>

namespace platform {

std::string LoopBackingFile(const std::string& name, const BlockProbeRoots& roots)
{
    // The name becomes one path component, so anything that could lead out of the sysBlock folder
    // is refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return {};
    std::ifstream in(roots.sysBlock + "/" + name + "/loop/backing_file");
    std::string line;
    std::getline(in, line);
    return line;
}

std::function<bool(const DiskDescription&)> OnlyDevices(std::vector<std::string> only, const BlockProbeRoots& roots)
{
    // Must come first: wanted[0] and wanted.back() below need at least one character, and a list
    // of blanks then means no limit.
    std::erase(only, std::string());
    if (only.empty())
        return {};
    return [only = std::move(only), roots](const DiskDescription& disk) {
        for (const std::string& name : {disk.name, disk.parent}) {
            if (name.empty())
                continue;
            const std::string image = LoopBackingFile(name, roots);
            for (const std::string& wanted : only) {
                // A folder ("/path/") stands for every image in it or below it.
                const bool folder = wanted[0] == '/' && wanted.back() == '/';
                // Folder "/t/a/" matches "/t/a/x.img" but not "/t/ab.img", thanks to its final
                // slash.
                if (folder ? image.rfind(wanted, 0) == 0 : wanted[0] == '/' ? image == wanted : name == wanted)
                    return true;
            }
        }
        return false;
    };
}

std::function<bool(const DiskDescription&)> OnlyDevicesFromEnvironment()
{
    const char* value = std::getenv("TARNWELL_ONLY_DEVICES");
    std::vector<std::string> only;
    std::string text = value ? value : "";
    size_t start = 0;
    // "a::b" gives "a", "" and "b"; OnlyDevices drops the blank.
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        only.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return OnlyDevices(std::move(only));
}

}  // namespace platform
