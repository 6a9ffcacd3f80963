#pragma once
// Whether the kernel offers FUSE: /proc/filesystems lists a file system named exactly "fuse".
// Header only: the installer pane, a plug-in of its own, reads it too.
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

// A /proc/filesystems text: lines like "nodev\tfuse" or "\text4", the name the last field.
inline bool FilesystemsListFuse(std::istream& filesystems)
{
    for (std::string line; std::getline(filesystems, line);) {
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field)
            last = field;
        if (last == "fuse")
            return true;
    }
    return false;
}

inline bool FilesystemsListFuse(const std::string& text)
{
    std::istringstream in(text);
    return FilesystemsListFuse(in);
}

// The file at `path` (unreadable: not listed).
inline bool KernelListsFuse(const std::string& path = "/proc/filesystems")
{
    std::ifstream in(path);
    return FilesystemsListFuse(in);
}

}  // namespace platform
