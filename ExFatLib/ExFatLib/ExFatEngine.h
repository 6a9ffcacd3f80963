#pragma once
// The exFAT engine: plain functions on the volume record (`exfat`) and its node tree
// (`exfat_node`). Functions answer 0 or a negative errno; byte I/O answers a count or -1.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "DeviceSync.h"
#include "ExFatFormat.h"
#include "WrittenSectors.h"

class IStorageDevice;

// Error numbers the engine answers (negated); the values of the system the format came from.
constexpr int EXFAT_ENOENT = 2;
constexpr int EXFAT_EIO = 5;
constexpr int EXFAT_ENOMEM = 12;
constexpr int EXFAT_EEXIST = 17;
constexpr int EXFAT_ENOTDIR = 20;
constexpr int EXFAT_EISDIR = 21;
constexpr int EXFAT_EINVAL = 22;
constexpr int EXFAT_ENOSPC = 28;
constexpr int EXFAT_EROFS = 30;
constexpr int EXFAT_ENAMETOOLONG = 63;
constexpr int EXFAT_ENOTEMPTY = 66;

enum exfat_mode { EXFAT_MODE_RO = 0, EXFAT_MODE_RW = 1, EXFAT_MODE_ANY = 2 };

struct exfat_dev {
    IStorageDevice* device = nullptr;  // borrowed
    exfat_mode mode = EXFAT_MODE_RW;
    int sector_size = 0;
    uint64_t size = 0;  // bytes
    std::vector<uint8_t> bounce;  // one device sector
    DeviceSync sync;              // written since the last flush of the device
    // The volume's structures as last written (256 KiB at most): reading them back, as each
    // change of an entry set, the FAT or the bitmap does, needs no device read.
    CWrittenSectors written;
    // While `mark_pending`, the next write first runs `before_first_write`, which marks the
    // volume dirty on the device (durably); its false answer refuses the write.
    std::function<bool()> before_first_write;
    bool mark_pending = false;
    bool write_failed = false;  // a write failed since the volume was marked dirty
    uint64_t writes = 0;        // writes since the mount
};

// Node states kept above the attribute bits.
constexpr uint32_t EXFAT_ATTRIB_CONTIGUOUS = 0x10000;
constexpr uint32_t EXFAT_ATTRIB_CACHED = 0x20000;
constexpr uint32_t EXFAT_ATTRIB_DIRTY = 0x40000;
constexpr uint32_t EXFAT_ATTRIB_UNLINKED = 0x80000;
// Only the access time changed: written with the next flush of the whole volume, or with the
// node's next write for another reason, never on its own.
constexpr uint32_t EXFAT_ATTRIB_ATIME = 0x100000;

struct exfat_node {
    exfat_node* parent = nullptr;
    exfat_node* child = nullptr;
    exfat_node* next = nullptr;
    exfat_node* prev = nullptr;
    int references = 0;
    // The file's number for the mount's life: kept through renames, moves and growth from empty
    // (when it gets its first cluster), never given to another node.
    uint64_t id = 0;
    uint32_t fptr_index = 0;
    uint32_t fptr_cluster = 0;
    int64_t entry_offset = 0;  // of the file entry, within the parent directory
    int entry_count = 0;       // entries of the set, file entry included
    uint32_t start_cluster = 0;
    uint32_t flags = 0;
    uint64_t size = 0;
    uint64_t valid_size = 0;   // bytes past it read as zeros
    time_t mtime = 0, atime = 0, crtime = 0;
    // Hundredths of a second past mtime and crtime (0 to 99), which the entry keeps too.
    uint8_t mtime_cs = 0, crtime_cs = 0;
    uint8_t crtime_tzo = 0, mtime_tzo = 0, atime_tzo = 0;  // as read; 0 means local time
    uint16_t name[EXFAT_NAME_MAX + 1] = {};
    // Directories only, while cached: the clusters in chain order.
    std::vector<uint32_t> dir_clusters;
    int64_t slot_hint = 0;     // no free entry lies before this offset
    int skipped_sets = 0;      // in-use entry sets that could not be read
    // Names of those sets, as much of them as could be read: they stay taken, so that a set
    // torn by a crash never gets a second entry of its name beside it.
    struct unreadable_name {
        std::vector<uint16_t> units;  // the name, or its first units when the set is cut short
        bool whole = false;
        size_t length = 0;            // in units, from the stream entry
        uint16_t hash = 0;            // from the stream entry
    };
    std::vector<unreadable_name> unreadable_names;
};

// A listing holds the children as they were when it began, each referenced, so that
// changes to the directory during the listing never leave it pointing at a freed node.
struct exfat_iterator {
    exfat_node* parent = nullptr;
    std::vector<exfat_node*> children;
    size_t next = 0;
};

struct exfat {
    std::unique_ptr<exfat_dev> dev;
    uint8_t sb[512] = {};
    // Geometry from the checked boot sector.
    int sector_bits = 0, spc_bits = 0;
    uint64_t fat_offset = 0;       // bytes
    uint64_t fat_bytes = 0;
    uint64_t heap_offset = 0;      // bytes
    uint32_t cluster_count = 0;
    uint32_t cluster_size = 0;
    std::vector<uint16_t> upcase;  // 65,536 entries once loaded
    exfat_node* root = nullptr;
    struct {
        uint32_t start_cluster = 0;
        uint32_t size = 0;                  // clusters covered
        std::vector<uint32_t> clusters;     // where the bitmap lives
        uint64_t bytes = 0;                 // bytes kept on disk
        std::vector<uint64_t> chunk;
        bool dirty = false;
        uint64_t dirty_lo = 0, dirty_hi = 0;  // byte range to write
    } cmap;
    char label[96] = {};
    std::vector<uint8_t> zero_cluster;
    int dmask = 0, fmask = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    int ro = 0;
    bool noatime = false;
    bool was_dirty = false;        // the dirty flag was set when we mounted: served read-only
    bool marked_dirty = false;     // we set the dirty flag for changes; settling clears it
    bool boot_from_backup = false; // the main boot region failed; `sb` is the backup's sector 0
    std::unordered_map<uint64_t, std::vector<uint8_t>> fat_cache;  // FAT blocks
    uint64_t next_node_id = 1;     // the root takes 1, as Linux numbers a FAT root
};

// Device I/O.
exfat_dev* exfat_open(IStorageDevice* device, exfat_mode mode);
void exfat_close(exfat_dev* dev);
int exfat_fsync(exfat_dev* dev);
exfat_mode exfat_get_mode(const exfat_dev* dev);
uint64_t exfat_get_size(const exfat_dev* dev);
ssize_t exfat_pread(exfat_dev* dev, void* buffer, size_t size, int64_t offset);
ssize_t exfat_pwrite(exfat_dev* dev, const void* buffer, size_t size, int64_t offset);
ssize_t wapper_read(exfat_dev* dev, int64_t offset, void* buffer, size_t size);
ssize_t wapper_write(exfat_dev* dev, int64_t offset, const void* buffer, size_t size, bool keep = true);
// As wapper_write, in one device write covering the range (at most 256 KiB): a crash never
// leaves part of it written, as two writes could.
ssize_t wapper_write_one(exfat_dev* dev, int64_t offset, const void* buffer, size_t size);
// As exfat_pwrite, for a file's data: not kept for reading back.
ssize_t exfat_pwrite_data(exfat_dev* dev, const void* buffer, size_t size, int64_t offset);

// Names.
int utf8_to_utf16(uint16_t* output, const char* input, size_t outsize, size_t insize);
int utf16_to_utf8(char* output, const uint16_t* input, size_t outsize, size_t insize);
size_t utf16_length(const uint16_t* str);

// Diagnostics: messages go to the service log; exfat_bug ends the process.
void exfat_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void exfat_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void exfat_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void exfat_bug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Mount.
int exfat_mount(exfat* ef, IStorageDevice* device, const char* options);
int exfat_unmount(exfat* ef);
bool match_option(const char* options, const char* name);
long get_int_option(const char* options, const char* name, int base, long default_value);
uint32_t exfat_vbr_start_checksum(const void* sector, size_t size);
uint32_t exfat_vbr_add_checksum(const void* sector, size_t size, uint32_t sum);
int commit_super_block(exfat* ef);
// Makes everything written durable and clears the dirty flag that the first change set, durably;
// the next change sets it again first. 0, or a negative errno when the volume stays dirty.
int exfat_settle(exfat* ef);

// Clusters, FAT and bitmap.
bool exfat_cluster_valid(const exfat* ef, uint32_t cluster);
int64_t exfat_c2o(const exfat* ef, uint32_t cluster);
int exfat_get_fat(exfat* ef, uint32_t cluster, uint32_t* value);
bool exfat_set_fat(exfat* ef, uint32_t cluster, uint32_t value);
uint32_t exfat_next_cluster(exfat* ef, const exfat_node* node, uint32_t cluster);
uint32_t exfat_advance_cluster(exfat* ef, exfat_node* node, uint32_t count);
int exfat_chain_clusters(exfat* ef, uint32_t first, bool contiguous, uint64_t count, bool to_end,
                         std::vector<uint32_t>* out);
// New clusters are looked for from `hint` on when it is a cluster number, else after the last one.
int exfat_truncate(exfat* ef, exfat_node* node, uint64_t size, bool erase, uint32_t hint = 0);
ssize_t exfat_generic_pread(exfat* ef, exfat_node* node, void* buffer, size_t size, int64_t offset);
ssize_t exfat_generic_pwrite(exfat* ef, exfat_node* node, const void* buffer, size_t size, int64_t offset);
int exfat_flush(exfat* ef);
int exfat_flush_bitmap(exfat* ef);
uint32_t exfat_count_free_clusters(const exfat* ef);
uint32_t exfat_count_used_clusters(const exfat* ef);
uint32_t allocate_cluster(exfat* ef, uint32_t hint);
// The first of `count` free clusters side by side, looked for from `hint` on; EXFAT_CLUSTER_END
// when the heap has no such run.
uint32_t exfat_find_free_run(const exfat* ef, uint32_t count, uint32_t hint);
int free_cluster(exfat* ef, uint32_t cluster);
int exfat_load_bitmap(exfat* ef, uint32_t start_cluster, uint64_t size);

// Nodes, directory cache, checksums and times.
exfat_node* exfat_get_node(exfat_node* node);
void exfat_put_node(exfat* ef, exfat_node* node);
int exfat_cleanup_node(exfat* ef, exfat_node* node);
int exfat_cache_directory(exfat* ef, exfat_node* dir);
void exfat_reset_cache(exfat* ef);
int exfat_flush_node(exfat* ef, exfat_node* node);
bool erase_entry(exfat* ef, exfat_node* node);
int exfat_read_entries(exfat* ef, exfat_node* dir, void* buffer, int count, int64_t offset);
// Pieces on clusters side by side go down in one write; pieces apart, in the set's order, or from
// the last to the first with `tail_first`.
int exfat_write_entries(exfat* ef, exfat_node* dir, const void* buffer, int count, int64_t offset,
                        bool tail_first = false);
int exfat_dir_refresh_clusters(exfat* ef, exfat_node* dir);
uint16_t exfat_start_checksum(const uint8_t* entry);
uint16_t exfat_add_checksum(const uint8_t* entry, uint16_t sum);
uint16_t exfat_set_checksum(const uint8_t* entries, int count);
uint16_t exfat_calc_name_hash(const exfat* ef, const uint16_t* name, size_t length);
uint32_t exfat_upcase_checksum(const uint8_t* data, size_t size, uint32_t sum);
int exfat_load_upcase(exfat* ef, uint32_t start_cluster, uint64_t size, uint32_t checksum);
uint16_t exfat_upcase(const exfat* ef, uint16_t c);
int exfat_build_name_entries(const uint16_t* name, size_t length, uint8_t* out, int room);

void exfat_tzset();
extern long exfat_timezone;
time_t exfat_exfat2unix(uint16_t date, uint16_t time, uint8_t centisec, uint8_t tzoffset);
void exfat_unix2exfat(time_t unix_time, uint16_t* date, uint16_t* time, uint8_t* centisec, uint8_t tzoffset);
// The hundredths of a second that a 10-ms field holds past its whole seconds (0 for an invalid one).
uint8_t exfat_hundredths(uint8_t centisec);
// The 10-ms field for a time's whole seconds (as exfat_unix2exfat gives it) and its hundredths.
uint8_t exfat_centisec_field(uint8_t seconds_field, uint8_t hundredths);
// Access and modification times; the modification time keeps its hundredths of a second.
void exfat_utimes(exfat_node* node, const timespec tv[2]);
void exfat_update_atime(exfat* ef, exfat_node* node);
void exfat_update_mtime(exfat_node* node);

// Lookup and namespace changes.
int exfat_opendir(exfat* ef, exfat_node* dir, exfat_iterator* it);
exfat_node* exfat_readdir(exfat* ef, exfat_iterator* it);
void exfat_closedir(exfat* ef, exfat_iterator* it);
int exfat_lookup(exfat* ef, exfat_node** node, const char* path);
int exfat_split(exfat* ef, exfat_node** parent, exfat_node** node, uint16_t* name, const char* path);
int exfat_mknod(exfat* ef, const char* path);
int exfat_mkdir(exfat* ef, const char* path);
int exfat_unlink(exfat* ef, exfat_node* node);
int exfat_rmdir(exfat* ef, exfat_node* node);
int exfat_rename(exfat* ef, const char* old_path, const char* new_path);
int exfat_delete(exfat* ef, exfat_node* node);
bool exfat_name_equal(const exfat* ef, const uint16_t* a, const uint16_t* b);
// Whether `name` belongs to an entry set of the cached `dir` that could not be read.
bool exfat_name_unreadable(const exfat* ef, const exfat_node* dir, const uint16_t* name);
