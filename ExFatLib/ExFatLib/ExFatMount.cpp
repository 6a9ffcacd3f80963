// Mounting: the boot sector and its checksum, the geometry checks, the root directory
// with the bitmap and up-case table, and the volume-dirty flag.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ExFatEngine.h"
#include "IStorageDevice.h"

namespace {
void release(exfat* ef)
{
    exfat_reset_cache(ef);
    delete ef->root;
    ef->root = nullptr;
    ef->dev.reset();
    ef->upcase.clear();
    ef->cmap = {};
    ef->zero_cluster.clear();
    ef->fat_cache.clear();
}

int fail(exfat* ef, int rc)
{
    release(ef);
    return rc;
}

bool shifts_ok(int sector_bits, int spc_bits)
{
    return sector_bits >= 9 && sector_bits <= 12 && sector_bits + spc_bits <= 25;
}

// Reads the 12 sectors of 2^shift bytes of a boot region at byte `at` and checks its checksum:
// over sector 0 without the volume flags and percent in use, then sectors 1 to 10, repeated in
// every word of sector 11. 0 when it holds, 1 when it does not (`found` and `expected` tell),
// -EIO when it cannot be read.
int check_boot_region(exfat_dev* dev, int shift, int64_t at, std::vector<uint8_t>& region, uint32_t& found,
                      uint32_t& expected)
{
    const size_t ss = size_t(1) << shift;
    region.assign(ss * 12, 0);
    if (exfat_pread(dev, region.data(), region.size(), at) != ssize_t(region.size())) return -EXFAT_EIO;
    uint32_t sum = exfat_vbr_start_checksum(region.data(), ss);
    sum = exfat_vbr_add_checksum(region.data() + ss, ss * 10, sum);
    LeView check(region.data() + ss * 11, ss);
    for (size_t i = 0; i < ss; i += 4) {
        if (check.u32(i) != sum) {
            found = check.u32(i);
            expected = sum;
            return 1;
        }
    }
    return 0;
}

// The backup boot region, sectors 12 to 23. Its place depends on the sector size, which the
// damaged main region cannot be trusted to give: each size is tried, and a region counts only
// when its own boot sector names that size and its checksum holds.
bool read_backup_boot_sector(exfat_dev* dev, uint8_t* sb)
{
    for (int shift = 9; shift <= 12; shift++) {
        std::vector<uint8_t> region;
        uint32_t found = 0, expected = 0;
        if (check_boot_region(dev, shift, int64_t(12) << shift, region, found, expected) != 0) continue;
        if (memcmp(region.data() + 3, "EXFAT   ", 8) != 0 || region[0x6C] != shift ||
            !shifts_ok(region[0x6C], region[0x6D]))
            continue;
        memcpy(sb, region.data(), 512);
        return true;
    }
    return false;
}

// The geometry must keep the FAT and the heap inside the volume and apart.
bool geometry_ok(exfat* ef, LeView& v)
{
    const uint64_t ss = uint64_t(1) << ef->sector_bits;
    const uint64_t volume_sectors = v.u64(0x48);
    const uint64_t fat_offset = v.u32(0x50), fat_length = v.u32(0x54);
    const uint64_t heap_offset = v.u32(0x58), count = v.u32(0x5C);
    if (volume_sectors == 0 || volume_sectors > exfat_get_size(ef->dev.get()) / ss) {
        exfat_error("volume is larger than the device");
        return false;
    }
    if (count == 0 || count > 0xFFFFFFF5ull || fat_offset < 24 || fat_length == 0) return false;
    if (fat_offset + fat_length > volume_sectors || fat_length * ss < (count + 2) * 4) return false;
    if (heap_offset < fat_offset + fat_length) return false;
    if (heap_offset + (count << ef->spc_bits) > volume_sectors) return false;
    ef->fat_offset = fat_offset * ss;
    ef->fat_bytes = fat_length * ss;
    ef->heap_offset = heap_offset * ss;
    ef->cluster_count = uint32_t(count);
    return true;
}
}  // namespace

bool match_option(const char* options, const char* name)
{
    size_t len = strlen(name);
    for (const char* p = options; p && *p;) {
        const char* end = strchr(p, ',');
        size_t item = end ? size_t(end - p) : strlen(p);
        if (item == len && strncmp(p, name, len) == 0) return true;
        p = end ? end + 1 : nullptr;
    }
    return false;
}

long get_int_option(const char* options, const char* name, int base, long default_value)
{
    size_t len = strlen(name);
    for (const char* p = options; p && *p;) {
        const char* end = strchr(p, ',');
        if (strncmp(p, name, len) == 0 && p[len] == '=') return strtol(p + len + 1, nullptr, base);
        p = end ? end + 1 : nullptr;
    }
    return default_value;
}

int commit_super_block(exfat* ef)
{
    if (exfat_pwrite(ef->dev.get(), ef->sb, sizeof(ef->sb), 0) != ssize_t(sizeof(ef->sb))) {
        exfat_error("failed to write super block");
        return -EXFAT_EIO;
    }
    return 0;
}

int exfat_mount(exfat* ef, IStorageDevice* device, const char* options)
{
    exfat_tzset();
    *ef = exfat();
    if (!options) options = "";
    ef->dmask = ef->fmask = int(get_int_option(options, "umask", 8, 0));
    ef->dmask = int(get_int_option(options, "dmask", 8, ef->dmask));
    ef->fmask = int(get_int_option(options, "fmask", 8, ef->fmask));
    ef->uid = uid_t(get_int_option(options, "uid", 10, long(geteuid())));
    ef->gid = gid_t(get_int_option(options, "gid", 10, long(getegid())));
    ef->noatime = match_option(options, "noatime");
    exfat_mode mode = EXFAT_MODE_RW;
    if (match_option(options, "ro")) mode = EXFAT_MODE_RO;
    else if (match_option(options, "ro_fallback")) mode = EXFAT_MODE_ANY;

    ef->dev.reset(exfat_open(device, mode));
    if (!ef->dev) return -EXFAT_EIO;
    if (mode == EXFAT_MODE_RO) ef->ro = 1;
    if (exfat_pread(ef->dev.get(), ef->sb, sizeof(ef->sb), 0) != ssize_t(sizeof(ef->sb))) {
        exfat_error("failed to read boot sector");
        return fail(ef, -EXFAT_EIO);
    }
    LeView v(ef->sb, sizeof(ef->sb));
    if (memcmp(ef->sb + 3, "EXFAT   ", 8) != 0) {
        exfat_debug("exFAT file system is not found");
        return fail(ef, -EXFAT_EIO);
    }
    // The main boot region (sectors 0 to 11) must hold; when it does not, its backup is used.
    bool main_ok = shifts_ok(v.u8(0x6C), v.u8(0x6D));
    if (main_ok) {
        std::vector<uint8_t> region;
        uint32_t found = 0, expected = 0;
        const int rc = check_boot_region(ef->dev.get(), v.u8(0x6C), 0, region, found, expected);
        if (rc == 1) exfat_error("invalid VBR checksum 0x%x (expected 0x%x)", found, expected);
        main_ok = rc == 0;
    }
    if (!main_ok) {
        if (!read_backup_boot_sector(ef->dev.get(), ef->sb)) return fail(ef, -EXFAT_EIO);
        ef->boot_from_backup = true;
        exfat_warn("main boot region is damaged: mounted from the backup boot region; both regions are left as they are");
    }
    ef->sector_bits = v.u8(0x6C);
    ef->spc_bits = v.u8(0x6D);
    ef->cluster_size = uint32_t(1) << (ef->sector_bits + ef->spc_bits);
    try {
        ef->zero_cluster.assign(ef->cluster_size, 0);
    } catch (...) {
        return fail(ef, -EXFAT_ENOMEM);
    }
    if (v.u8(0x69) != 1 || v.u8(0x68) != 0) {
        exfat_error("unsupported exFAT version: %hhu.%hhu", v.u8(0x69), v.u8(0x68));
        return fail(ef, -EXFAT_EIO);
    }
    if (v.u8(0x6E) != 1) {
        exfat_error("unsupported FAT count: %hhu", v.u8(0x6E));
        return fail(ef, -EXFAT_EIO);
    }
    if (!geometry_ok(ef, v)) {
        exfat_error("bad volume geometry");
        return fail(ef, -EXFAT_EIO);
    }
    uint32_t root_cluster = v.u32(0x60);
    if (!exfat_cluster_valid(ef, root_cluster)) {
        exfat_error("bad cluster %#x while reading root directory", root_cluster);
        return fail(ef, -EXFAT_EIO);
    }

    ef->root = new (std::nothrow) exfat_node;
    if (!ef->root) return fail(ef, -EXFAT_ENOMEM);
    ef->root->id = ef->next_node_id++;
    ef->root->flags = EXFAT_ATTRIB_DIR;
    ef->root->start_cluster = root_cluster;
    ef->root->fptr_cluster = root_cluster;
    exfat_get_node(ef->root);
    int rc = exfat_cache_directory(ef, ef->root);
    if (rc != 0) return fail(ef, rc);
    if (ef->upcase.empty()) {
        exfat_error("upcase table is not found");
        return fail(ef, -EXFAT_EIO);
    }
    if (ef->cmap.chunk.empty()) {
        exfat_error("clusters bitmap is not found");
        return fail(ef, -EXFAT_EIO);
    }

    uint16_t flags = v.u16(0x6A);
    ef->was_dirty = (flags & EXFAT_VOLUME_DIRTY) != 0;
    // Nothing of a damaged main region is kept or spread: a volume mounted from its backup has
    // neither boot region written, so its flags and percent in use stay as they are.
    if (ef->ro || ef->boot_from_backup) return 0;
    if (ef->was_dirty) {
        // Changes were cut short (a crash, a kill, a device pulled out) or another system wants
        // the volume checked: nothing is written until a checker has looked at it, so that no
        // later change meets what the cut left.
        exfat_warn("volume was not unmounted cleanly: served read-only until it is checked");
        ef->ro = 1;
        ef->dev->mode = EXFAT_MODE_RO;
        return 0;
    }
    // Whether the device takes writes at all: the boot sector written back as it is.
    if (commit_super_block(ef) != 0) {
        if (mode != EXFAT_MODE_ANY) return fail(ef, -EXFAT_EIO);
        // The device does not take writes: serve it read-only.
        ef->ro = 1;
        ef->dev->mode = EXFAT_MODE_RO;
        return 0;
    }
    // The dirty flag goes on, durably, before the first change, and off once the volume settles.
    ef->dev->before_first_write = [ef] {
        LeView now(ef->sb, sizeof(ef->sb));
        const uint16_t old = now.u16(0x6A);
        LeWriter(ef->sb, sizeof(ef->sb)).u16(0x6A, uint16_t(old | EXFAT_VOLUME_DIRTY));
        if (commit_super_block(ef) != 0 || exfat_fsync(ef->dev.get()) != 0) {
            LeWriter(ef->sb, sizeof(ef->sb)).u16(0x6A, old);
            return false;
        }
        ef->marked_dirty = true;
        return true;
    };
    ef->dev->mark_pending = true;
    return 0;
}

int exfat_settle(exfat* ef)
{
    if (ef->ro || !ef->marked_dirty) return 0;
    int rc = exfat_flush(ef);
    if (rc == 0) rc = exfat_fsync(ef->dev.get());
    // Only a volume whose every change reached the medium is marked clean.
    if (rc == 0 && ef->dev->write_failed) rc = -EXFAT_EIO;
    if (rc != 0) return rc;
    LeView v(ef->sb, sizeof(ef->sb));
    LeWriter w(ef->sb, sizeof(ef->sb));
    w.u16(0x6A, uint16_t(v.u16(0x6A) & ~EXFAT_VOLUME_DIRTY));
    if (v.u8(0x70) != 0xFF && ef->cluster_count) {
        uint64_t count = ef->cluster_count;
        uint64_t used = exfat_count_used_clusters(ef);
        w.u8(0x70, uint8_t((count / 2 + used * 100) / count));
    }
    ef->marked_dirty = false;
    rc = commit_super_block(ef);
    if (rc == 0) rc = exfat_fsync(ef->dev.get());
    // Whether the flag reached the medium or not, the next change sets it again first.
    ef->dev->mark_pending = true;
    return rc;
}

int exfat_unmount(exfat* ef)
{
    int rc = 0;
    if (!ef->ro) {
        rc = exfat_flush(ef);
        if (rc == 0) rc = exfat_fsync(ef->dev.get());
        // A volume that cannot be marked clean (a write failed) stays dirty for a checker to see.
        if (rc == 0) exfat_settle(ef);
    }
    exfat_reset_cache(ef);
    if (ef->root) {
        ef->root->references = 0;
        delete ef->root;
        ef->root = nullptr;
    }
    release(ef);
    return rc;
}
