#pragma once
// Marks an NTFS volume as Windows leaves one it wants checked: the dirty flag (bit 0) of $Volume's
// $VOLUME_INFORMATION, set in place through the image or device it is on.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

inline bool MarkNtfsDirty(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto u16 = [](const unsigned char* at) { return static_cast<uint32_t>(at[0] | at[1] << 8); };
    auto u32 = [&](const unsigned char* at) { return u16(at) | u16(at + 2) << 16; };
    bool marked = false;
    unsigned char boot[512];
    if (pread(fd, boot, sizeof boot, 0) == static_cast<ssize_t>(sizeof boot)) {
        const uint64_t cluster = u16(boot + 0x0B) * boot[0x0D];
        const uint64_t mft = (u32(boot + 0x30) | static_cast<uint64_t>(u32(boot + 0x34)) << 32) * cluster;
        const auto size = static_cast<signed char>(boot[0x40]);
        const uint64_t record = size < 0 ? uint64_t{1} << -size : static_cast<uint64_t>(size) * cluster;
        std::vector<unsigned char> volume(record);
        const off_t at = static_cast<off_t>(mft + 3 * record);
        if (record >= 512 && record <= 4096 && pread(fd, volume.data(), record, at) == static_cast<ssize_t>(record) &&
            memcmp(volume.data(), "FILE", 4) == 0) {
            for (uint64_t a = u16(&volume[0x14]); a + 24 < record && u32(&volume[a]) != 0xFFFFFFFF;
                 a += u32(&volume[a + 4])) {
                if (u32(&volume[a + 4]) == 0)
                    break;
                if (u32(&volume[a]) == 0x70) {
                    const uint64_t flags = a + u16(&volume[a + 0x14]) + 10;
                    // Never the last two bytes of a sector, which the update sequence holds.
                    if (flags < record && flags % 512 < 510) {
                        volume[flags] |= 1;
                        marked = pwrite(fd, &volume[flags], 1, at + static_cast<off_t>(flags)) == 1;
                    }
                    break;
                }
            }
        }
    }
    marked = marked && fsync(fd) == 0;
    close(fd);
    return marked;
}
