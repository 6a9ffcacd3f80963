#include "BlockProbe.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "BlockDevice.h"
#include "DeviceWaits.h"
#include "ProductMount.h"
#include "Spawn.h"
#include "Volume/VolumeLabel.h"

namespace platform {
namespace {

std::string ReadSmallFile(const std::string& path)
{
    std::ifstream in(path);
    std::string text, line;
    while (std::getline(in, line))
        text += line + "\n";
    return text;
}

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool ParseDevNumber(const std::string& text, dev_t& device)
{
    unsigned major = 0, minor = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%u:%u%c", &major, &minor, &extra) != 2)
        return false;
    device = makedev(major, minor);
    return true;
}

// KEY=value lines (a sysfs uevent file).
std::string UeventValue(const std::string& text, const std::string& key)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {};
}

bool HasPartitions(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (struct dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.')
            continue;
        if (access((dir + "/" + entry->d_name + "/partition").c_str(), F_OK) == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// UTF-8 of UTF-16 units; a surrogate without its partner becomes U+FFFD.
std::string Utf8OfUtf16(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// libblkid reads an NTFS label from $Volume's record without its update-sequence fix-up, so a
// label that crosses the end of the record's first sector shows the sequence number in place of
// one character: the NTFS engine's own reading is taken instead.
void ReadNtfsLabel(int fd, DiskDescription& disk)
{
    DeviceGeometry geometry;
    if (fd < 0 || !QueryGeometry(fd, geometry))
        return;
    std::u16string label;
    const auto read = [fd](long long offset, void* buffer, size_t length) { return ReadAt(fd, buffer, length, offset); };
    if (ReadNtfsVolumeLabel(read, static_cast<unsigned int>(geometry.sectorSize), geometry.totalSectors, &label))
        disk.volumeName = SanitizeUtf8(Utf8OfUtf16(label));
}

// libblkid's look at the device: false when the node cannot be opened.
bool ProbeNode(const std::string& node, dev_t device, DiskDescription& disk)
{
    struct stat st {};
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)
        return false;
    blkid_probe probe = blkid_new_probe_from_filename(node.c_str());
    if (!probe)
        return false;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
    blkid_probe_enable_partitions(probe, 0);
    // 0: one file system found; 1: none; -2: more than one claims the device (taken as unknown).
    if (blkid_do_safeprobe(probe) == 0) {
        const char* value = nullptr;
        size_t length = 0;
        if (blkid_probe_lookup_value(probe, "TYPE", &value, &length) == 0 && value)
            disk.volumeKind = SanitizeUtf8(value);
        if (blkid_probe_lookup_value(probe, "LABEL", &value, &length) == 0 && value)
            disk.volumeName = SanitizeUtf8(value);
        if (blkid_probe_lookup_value(probe, "VERSION", &value, &length) == 0 && value)
            disk.volumeVersion = SanitizeUtf8(value);
        if (disk.volumeKind == "ntfs")
            ReadNtfsLabel(blkid_probe_get_fd(probe), disk);
    }
    blkid_free_probe(probe);
    disk.probed = true;
    return true;
}

// udev's encoding of a label: unsafe bytes as \xNN.
std::string DecodeUdevString(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

void ReadUdevData(const std::string& root, dev_t device, DiskDescription& disk)
{
    std::ifstream in(root + "/b" + std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("E:ID_FS_TYPE=", 0) == 0)
            disk.volumeKind = SanitizeUtf8(line.substr(13));
        else if (line.rfind("E:ID_FS_LABEL_ENC=", 0) == 0)
            disk.volumeName = SanitizeUtf8(DecodeUdevString(line.substr(18)));
        else if (line.rfind("E:ID_FS_VERSION=", 0) == 0)
            disk.volumeVersion = SanitizeUtf8(line.substr(16));
    }
}

}  // namespace

std::string SanitizeUtf8(const std::string& text)
{
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = length > 0 && i + length <= n;
        for (size_t k = 1; ok && k < length; ++k)
            ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && length == 3) {
            // No overlong forms and no surrogates.
            ok = !(c == 0xE0 && s[i + 1] < 0xA0) && !(c == 0xED && s[i + 1] >= 0xA0);
        } else if (ok && length == 4) {
            ok = !(c == 0xF0 && s[i + 1] < 0x90) && !(c == 0xF4 && s[i + 1] >= 0x90);
        }
        if (!ok) {
            out += replacement;
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

std::optional<DiskDescription> DescribeBlockDeviceFromSysfs(const std::string& name, const BlockProbeRoots& roots)
{
    if (!IsWellFormedBlockName(name))
        return std::nullopt;
    std::string dir = roots.sysBlock + "/" + name;
    DiskDescription disk;
    disk.name = name;
    if (!ParseDevNumber(FirstLine(dir + "/dev"), disk.device))
        return std::nullopt;
    std::string size = FirstLine(dir + "/size");
    char* end = nullptr;
    unsigned long long sectors = std::strtoull(size.c_str(), &end, 10);
    if (size.empty() || !end || *end != '\0')
        return std::nullopt;
    disk.mediaSize = sectors > ULLONG_MAX / 512 ? ULLONG_MAX : sectors * 512;
    disk.partition = access((dir + "/partition").c_str(), F_OK) == 0;
    if (disk.partition) {
        char resolved[PATH_MAX];
        if (realpath(dir.c_str(), resolved)) {
            std::string path = resolved;
            path = path.substr(0, path.rfind('/'));
            disk.parent = path.substr(path.rfind('/') + 1);
        }
        disk.mediaName = SanitizeUtf8(UeventValue(ReadSmallFile(dir + "/uevent"), "PARTNAME"));
    }
    disk.leaf = !HasPartitions(dir);
    disk.readOnly = FirstLine(dir + "/ro") == "1";
    return disk;
}

void ReadVolumeOf(DiskDescription& disk, const BlockProbeRoots& roots)
{
    if (disk.mediaSize > 0) {
        if (!roots.openNodes || !ProbeNode(roots.dev + "/" + disk.name, disk.device, disk))
            ReadUdevData(roots.udevData, disk.device, disk);
    }
}

std::optional<DiskDescription> DescribeBlockDevice(const std::string& name, const BlockProbeRoots& roots)
{
    std::optional<DiskDescription> disk = DescribeBlockDeviceFromSysfs(name, roots);
    if (disk)
        ReadVolumeOf(*disk, roots);
    return disk;
}

namespace {

// A look's answer as the child hands it over: each text as its length and its bytes.
void PutText(std::string& out, const std::string& text)
{
    const uint32_t length = static_cast<uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out += text;
}

bool TakeText(const std::string& in, size_t& at, std::string& text)
{
    uint32_t length = 0;
    if (in.size() - at < sizeof length)
        return false;
    memcpy(&length, in.data() + at, sizeof length);
    at += sizeof length;
    if (in.size() - at < length)
        return false;
    text = in.substr(at, length);
    at += length;
    return true;
}

// The argument that makes a fresh copy of this program answer a look instead of running (see
// AnswerALookIfAsked below).
constexpr const char* kLookArgument = "--tarnwell-look-at-volume";

// The volume on `disk`, read by a fresh copy of this program: a child only forked from our threads
// may wait for ever on a lock (libblkid's, malloc's) another thread held at the fork. As sysfs
// described it when the child gave no answer.
DiskDescription ReadVolumeInChild(const DiskDescription& disk, const BlockProbeRoots& roots)
{
    const std::optional<std::string> answer =
        AnswerOfProgram({OwnProgram(), kLookArgument, disk.name, std::to_string(disk.device),
                         std::to_string(disk.mediaSize), roots.dev, roots.udevData, roots.openNodes ? "1" : "0"});
    DiskDescription read = disk;
    size_t at = 1;
    if (!answer || answer->empty() || !TakeText(*answer, at, read.volumeKind) ||
        !TakeText(*answer, at, read.volumeName) || !TakeText(*answer, at, read.volumeVersion))
        return disk;
    read.probed = (*answer)[0] == '1';
    return read;
}

bool ParseNumber(const char* text, uint64_t& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0;
}

// In that copy, before anything else of the program's is set up: the look, its answer written to
// descriptor 3, and the end. It uses nothing of ours that static initialisation makes. This file
// goes into programs only, never into a library that another program loads, whose own file
// would not answer.
__attribute__((constructor(101))) void AnswerALookIfAsked(int argc, char** argv, char**)
{
    if (argc < 2 || std::strcmp(argv[1], kLookArgument) != 0)
        return;
    uint64_t device = 0;
    DiskDescription read;
    BlockProbeRoots roots;
    if (argc != 8 || !ParseNumber(argv[3], device) || !ParseNumber(argv[4], read.mediaSize))
        _exit(2);
    read.name = argv[2];
    read.device = static_cast<dev_t>(device);
    roots.dev = argv[5];
    roots.udevData = argv[6];
    roots.openNodes = std::strcmp(argv[7], "1") == 0;
    ReadVolumeOf(read, roots);
    std::string bytes(1, read.probed ? '1' : '0');
    PutText(bytes, read.volumeKind);
    PutText(bytes, read.volumeName);
    PutText(bytes, read.volumeVersion);
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(3, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            _exit(1);
        at += static_cast<size_t>(n);
    }
    _exit(0);
}

}  // namespace

DeviceLooks::DeviceLooks(int maxLeftWaiting, BlockProbeRoots roots)
    : m_waits(std::make_shared<DeviceWaits>(maxLeftWaiting)), m_roots(std::move(roots))
{
}

DeviceLook DeviceLooks::Look(const DiskDescription& disk, std::chrono::milliseconds limit, uid_t owner)
{
    // Nothing to read on a device without media (an idle loop device): answered at once, cap or not.
    if (disk.mediaSize == 0)
        return DeviceLook(disk);
    DiskDescription read;
    const DeviceWaits::Outcome outcome = m_waits->Ask<DiskDescription>(
        {"look:" + disk.name, owner, limit}, [disk, roots = m_roots] { return ReadVolumeInChild(disk, roots); }, &read);
    if (outcome == DeviceWaits::Outcome::Answered)
        return DeviceLook(std::move(read));
    DeviceLook late;
    late.started = outcome == DeviceWaits::Outcome::TooLate;
    return late;
}

void DeviceLooks::Cancel() { m_waits->Cancel(); }

}  // namespace platform
