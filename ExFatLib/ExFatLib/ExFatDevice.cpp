// Byte-range I/O on a sector device: partial head and tail sectors go through a bounce
// buffer of one device sector, whole sectors move directly. Sectors the volume's structures
// last wrote are read back from the copy kept of them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ExFatEngine.h"
#include "IStorageDevice.h"

namespace {
// Turns byte offsets into sector transfers and keeps the bookkeeping that goes with writes. Reads
// and writes are split into head, whole sectors and tail, and both go through the same two sector
// helpers, which consult or update dev->written. A write first passes begin_write, which may have
// to mark the volume dirty, and only then touches the device. The bounce buffer belongs to the
// device object and is shared by reads and writes, so two transfers on one exfat_dev must not
// overlap in time.
constexpr int kMaxDeviceSector = 64 * 1024;
constexpr size_t kWrittenSectorBytes = 256 * 1024;

// The size is compared with what remains after the offset, because offset + size could wrap
// around. An empty range exactly at the end of the device passes.
bool range_ok(const exfat_dev* dev, int64_t offset, size_t size)
{
    return offset >= 0 && uint64_t(offset) <= dev->size && size <= dev->size - uint64_t(offset);
}
}  // namespace

exfat_dev* exfat_open(IStorageDevice* device, exfat_mode mode)
{
    if (!device) return nullptr;
    int ss = device->GetSectorSize();
    long long total = device->GetTotalSectors();
    // Sector sizes that are no power of two, or absurdly large, are refused here.
    if (ss < 512 || ss > kMaxDeviceSector || (ss & (ss - 1)) != 0 || total <= 0) return nullptr;
    // Keeps the byte size computed below from overflowing 64 bits.
    if (uint64_t(total) > (UINT64_MAX / uint64_t(ss))) return nullptr;
    auto* dev = new (std::nothrow) exfat_dev;
    if (!dev) return nullptr;
    dev->device = device;
    // A caller without a preference gets read-write; later checks refuse writes only for
    // EXFAT_MODE_RO.
    dev->mode = mode == EXFAT_MODE_ANY ? EXFAT_MODE_RW : mode;
    dev->sector_size = ss;
    dev->size = uint64_t(total) * uint64_t(ss);
    dev->bounce.assign(size_t(ss), 0);
    dev->written.Configure(unsigned(ss), kWrittenSectorBytes);
    return dev;
}

void exfat_close(exfat_dev* dev) { delete dev; }

int exfat_fsync(exfat_dev* dev)
{
    if (!dev || !dev->device) return -EXFAT_EIO;
    return dev->sync.Sync(dev->device) ? 0 : -EXFAT_EIO;
}

exfat_mode exfat_get_mode(const exfat_dev* dev) { return dev->mode; }
uint64_t exfat_get_size(const exfat_dev* dev) { return dev->size; }

namespace {
bool read_sectors(exfat_dev* dev, uint8_t* out, uint64_t sector, uint64_t count)
{
    // Requests for more sectors than there are slots skip the lookup, as the kept copies could not
    // cover them. When the lookup does not succeed, the whole range comes from the device.
    if (count <= dev->written.Slots() && dev->written.Read((long long)sector, (long long)count, out)) return true;
    return dev->device->ReadSector(out, (long long)sector, (long long)count);
}

bool write_sectors(exfat_dev* dev, const uint8_t* in, uint64_t sector, uint64_t count, bool keep)
{
    // The device interface takes a non-const buffer; it does not change it.
    if (!dev->device->WriteSector(const_cast<uint8_t*>(in), (long long)sector, (long long)count)) {
        // What the failed write left there is not known.
        dev->written.Forget((long long)sector, (long long)count);
        dev->write_failed = true;
        return false;
    }
    // Runs after the device accepted the data, so a kept copy never gets ahead of a write that
    // failed.
    dev->written.Written((long long)sector, (long long)count, in, keep);
    return true;
}
// Before a write: the first one after the volume was marked clean marks it dirty first.
bool begin_write(exfat_dev* dev)
{
    // The flag is cleared before the callback runs, so that a write made from inside the callback
    // does not enter this branch again. If the callback is absent or fails, the flag is set again:
    // this write is refused and the next one retries the marking.
    if (dev->mark_pending) {
        dev->mark_pending = false;
        if (!dev->before_first_write || !dev->before_first_write()) {
            dev->mark_pending = true;
            return false;
        }
    }
    dev->sync.Wrote();
    dev->writes++;
    return true;
}
}  // namespace

ssize_t wapper_read(exfat_dev* dev, int64_t offset, void* buffer, size_t size)
{
    // A missing device answers 0, while a bad range or a failed transfer answers -1; callers
    // comparing with the requested size treat both as failure.
    if (!dev || !dev->device) return 0;
    if (!range_ok(dev, offset, size)) return -1;
    if (size == 0) return 0;
    const uint64_t s = uint64_t(dev->sector_size);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t pos = uint64_t(offset);
    size_t left = size;
    // With 512-byte sectors, 100 bytes at offset 1000 start 488 bytes into sector 1: 24 bytes come
    // from there, and the remaining 76 are the tail, read from sector 2.
    if (pos % s) {  // head inside one sector
        uint64_t sector = pos / s;
        size_t in = size_t(pos % s);
        size_t n = std::min<size_t>(left, size_t(s) - in);
        if (!read_sectors(dev, dev->bounce.data(), sector, 1)) return -1;
        memcpy(out, dev->bounce.data() + in, n);
        out += n; pos += n; left -= n;
    }
    if (left >= s) {
        uint64_t whole = left / s;
        if (!read_sectors(dev, out, pos / s, whole)) return -1;
        out += whole * s; pos += whole * s; left -= size_t(whole * s);
    }
    // By now pos is on a sector boundary, so the tail starts at byte 0 of the bounce buffer.
    if (left) {
        if (!read_sectors(dev, dev->bounce.data(), pos / s, 1)) return -1;
        memcpy(out, dev->bounce.data(), left);
    }
    return ssize_t(size);
}

ssize_t wapper_write(exfat_dev* dev, int64_t offset, const void* buffer, size_t size, bool keep)
{
    if (!dev || !dev->device) return 0;
    if (dev->mode == EXFAT_MODE_RO) return -1;
    if (!range_ok(dev, offset, size)) return -1;
    if (size == 0) return 0;
    if (!begin_write(dev)) return -1;
    const uint64_t s = uint64_t(dev->sector_size);
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint64_t pos = uint64_t(offset);
    size_t left = size;
    if (pos % s) {
        uint64_t sector = pos / s;
        size_t at = size_t(pos % s);
        size_t n = std::min<size_t>(left, size_t(s) - at);
        // The sector's present content is loaded first, so the bytes around the new ones are
        // written back unchanged.
        if (!read_sectors(dev, dev->bounce.data(), sector, 1)) return -1;
        memcpy(dev->bounce.data() + at, in, n);
        if (!write_sectors(dev, dev->bounce.data(), sector, 1, keep)) return -1;
        in += n; pos += n; left -= n;
    }
    if (left >= s) {
        uint64_t whole = left / s;
        if (!write_sectors(dev, in, pos / s, whole, keep)) return -1;
        in += whole * s; pos += whole * s; left -= size_t(whole * s);
    }
    if (left) {
        if (!read_sectors(dev, dev->bounce.data(), pos / s, 1)) return -1;
        memcpy(dev->bounce.data(), in, left);
        if (!write_sectors(dev, dev->bounce.data(), pos / s, 1, keep)) return -1;
    }
    return ssize_t(size);
}

// Assembles all the touched sectors in memory and sends them in a single device write, where
// wapper_write may issue up to three.
ssize_t wapper_write_one(exfat_dev* dev, int64_t offset, const void* buffer, size_t size)
{
    if (!dev || !dev->device) return 0;
    if (dev->mode == EXFAT_MODE_RO) return -1;
    if (!range_ok(dev, offset, size)) return -1;
    if (size == 0) return 0;
    const uint64_t s = uint64_t(dev->sector_size);
    const uint64_t first = uint64_t(offset) / s;
    // One past the last touched sector: with 512-byte sectors, 64 bytes at offset 1000 touch
    // sectors 1 and 2, so end is 3.
    const uint64_t end = (uint64_t(offset) + size + s - 1) / s;
    if ((end - first) * s > kWrittenSectorBytes) return -1;  // meant for entry sets, never this large
    if (!begin_write(dev)) return -1;
    std::vector<uint8_t> span(size_t((end - first) * s));
    const size_t at = size_t(uint64_t(offset) - first * s);
    // Only the partial sectors at either end need their present content.
    if (at != 0 && !read_sectors(dev, span.data(), first, 1)) return -1;
    // Loads the last sector when the data ends inside it, unless it is also the first sector and
    // was already loaded above. With a single sector and at equal to 0, nothing has been loaded
    // yet, so it is read here.
    if ((at + size) % s != 0 && (end - first > 1 || at == 0) &&
        !read_sectors(dev, span.data() + span.size() - s, end - 1, 1))
        return -1;
    memcpy(span.data() + at, buffer, size);
    if (!write_sectors(dev, span.data(), first, end - first, true)) return -1;
    return ssize_t(size);
}

ssize_t exfat_pread(exfat_dev* dev, void* buffer, size_t size, int64_t offset)
{
    return wapper_read(dev, offset, buffer, size);
}

ssize_t exfat_pwrite(exfat_dev* dev, const void* buffer, size_t size, int64_t offset)
{
    return wapper_write(dev, offset, buffer, size);
}

// Passes keep as false, so file contents are not held among the kept sector copies.
ssize_t exfat_pwrite_data(exfat_dev* dev, const void* buffer, size_t size, int64_t offset)
{
    return wapper_write(dev, offset, buffer, size, false);
}
