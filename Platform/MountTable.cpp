/*
 * Turns mountinfo text into MountEntry records, in the order of the lines. ReadMountTable gathers
 * the whole file and hands it to ParseMountInfo, which splits a line at its blanks first and
 * unescapes the fields afterwards, so that an escaped blank inside a path is not taken for a
 * separator.
 */
#include "MountTable.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace platform {

std::string UnescapeMountField(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char* d = field.c_str() + i + 1;
            // Three octal digits make one byte: "\040" is 0*64 + 4*8 + 0 = 32, a blank. The first
            // digit ends at 3 because "\377" is 255, the largest byte. A backslash without such
            // digits is kept as it stands.
            if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
                out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

namespace {

bool ParseInt(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old value would look like an overflow. The test of
    // `end` refuses trailing text such as "12x".
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

bool ParseDevice(const std::string& text, dev_t& device)
{
    size_t colon = text.find(':');
    long long major = 0, minor = 0;
    // "8:1" becomes makedev(8, 1). The limit of 0xfffff (20 bits) also keeps the casts to unsigned
    // from cutting anything off.
    if (colon == std::string::npos || !ParseInt(text.substr(0, colon), major) ||
        !ParseInt(text.substr(colon + 1), minor) || major < 0 || minor < 0 || major > 0xfffff || minor > 0xfffff)
        return false;
    device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    return true;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text)
{
    std::vector<MountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Fields are separated by single blanks; an empty field (a source of "") stays in place.
        std::vector<std::string> fields;
        for (size_t at = 0;;) {
            size_t blank = line.find(' ', at);
            // For the last field `blank` is npos, and the huge count makes substr take the rest of
            // the line.
            fields.push_back(line.substr(at, blank - at));
            if (blank == std::string::npos)
                break;
            at = blank + 1;
        }
        // id parent maj:min root point options [optional...] - type source superoptions
        size_t dash = 6;
        // The number of optional fields varies and may be zero, so the "-" is searched from index
        // 6. In "36 35 8:1 / /mnt rw - ext4 /dev/sda1 rw" it is at 6, the type at 7, the source at
        // 8. A line without it leaves `dash` at the end and is skipped below.
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (dash + 2 >= fields.size())
            continue;
        MountEntry entry;
        long long id = 0, parent = 0;
        if (!ParseInt(fields[0], id) || !ParseInt(fields[1], parent) || !ParseDevice(fields[2], entry.device))
            continue;
        entry.id = static_cast<int>(id);
        entry.parentId = static_cast<int>(parent);
        entry.root = UnescapeMountField(fields[3]);
        entry.mountPoint = UnescapeMountField(fields[4]);
        entry.options = fields[5];
        entry.fsType = UnescapeMountField(fields[dash + 1]);
        entry.source = UnescapeMountField(fields[dash + 2]);
        if (dash + 3 < fields.size())
            entry.superOptions = fields[dash + 3];
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<MountEntry> ReadMountTable(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ParseMountInfo(text);
}

bool IsReadOnlyMount(const MountEntry& entry)
{
    // The comma keeps a longer word that begins with "ro" from matching. superOptions is not
    // consulted, so a read-only file system under an "rw" mount gives false.
    return entry.options == "ro" || entry.options.rfind("ro,", 0) == 0;
}

}  // namespace platform
