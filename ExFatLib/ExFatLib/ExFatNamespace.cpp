// Creating, deleting and renaming entries: entry sets written into parent directories,
// which grow to make room and shrink past their highest entry in use.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "ExFatEngine.h"

namespace {
constexpr uint64_t kMaxDirectoryBytes = 256ull * 1024 * 1024;

int entries_for(size_t name_length) { return 2 + int((name_length + EXFAT_ENAME_MAX - 1) / EXFAT_ENAME_MAX); }

void link_head(exfat_node* dir, exfat_node* node)
{
    node->parent = dir;
    node->prev = nullptr;
    node->next = dir->child;
    if (dir->child) dir->child->prev = node;
    dir->child = node;
}

void unlink_child(exfat_node* node)
{
    exfat_node* dir = node->parent;
    if (node->prev) node->prev->next = node->next;
    else if (dir && dir->child == node) dir->child = node->next;
    if (node->next) node->next->prev = node->prev;
    node->prev = node->next = nullptr;
    node->parent = nullptr;
}

// Directories keep their cluster list and valid length in step with their size.
int resize_directory(exfat* ef, exfat_node* dir, uint64_t size, bool erase, uint32_t hint = 0)
{
    int rc = exfat_truncate(ef, dir, size, erase, hint);
    if (rc != 0) return rc;
    dir->valid_size = dir->size;
    rc = exfat_dir_refresh_clusters(ef, dir);
    if (rc != 0) return rc;
    return exfat_flush_node(ef, dir);
}

// Whether the directory's cluster `index` lies right after cluster `index - 1` on the device.
bool follows_on_device(const exfat_node* dir, uint64_t index)
{
    return index > 0 && index < dir->dir_clusters.size() && dir->dir_clusters[index] == dir->dir_clusters[index - 1] + 1;
}

// Where a new entry set goes: `count` free entries in a row, on clusters that lie side by side
// on the device, so that the set goes down in one write and no crash tears it. `eod` is the
// directory's end-of-directory entry (its first entry of type 0), -1 when it has none before the
// set: from there on every entry is free, whatever it holds.
struct Placement {
    int64_t offset = 0;
    int64_t eod = -1;
};

// Grows `dir` for a set of `count` entries when `run` free entries end it: onto the clusters
// right after its last one when they are free, so that the run goes on; else onto clusters side
// by side elsewhere, enough to hold the whole set.
int grow_for_set(exfat* ef, exfat_node* dir, int count, int run)
{
    const uint64_t cs = ef->cluster_size;
    const uint32_t last = dir->dir_clusters.empty() ? 0 : dir->dir_clusters.back();
    uint64_t more = (uint64_t(count - run) * EXFAT_ENTRY_SIZE + cs - 1) / cs;
    uint32_t hint = last + 1;
    if (run == 0 || exfat_find_free_run(ef, uint32_t(more), hint) != hint) {
        more = (uint64_t(count) * EXFAT_ENTRY_SIZE + cs - 1) / cs;
        hint = exfat_find_free_run(ef, uint32_t(more), last + 1);
        if (hint == EXFAT_CLUSTER_END) return -EXFAT_ENOSPC;
    }
    const uint64_t want = dir->size + more * cs;
    if (want > kMaxDirectoryBytes) return -EXFAT_ENOSPC;
    return resize_directory(ef, dir, want, true, hint);
}

int find_slot(exfat* ef, exfat_node* dir, int count, Placement* place)
{
    const uint64_t cs = ef->cluster_size;
    uint64_t pos = uint64_t(std::max<int64_t>(0, dir->slot_hint));
    pos -= pos % EXFAT_ENTRY_SIZE;
    int run = 0;
    uint64_t run_start = pos;
    int64_t eod = -1;
    std::vector<uint8_t> buffer(cs);
    uint64_t loaded = UINT64_MAX;
    for (int grown = 0;; grown++) {
        while (pos < dir->size) {
            uint64_t block = pos / cs;
            if (block != loaded) {
                if (run > 0 && pos % cs == 0 && !follows_on_device(dir, block)) run = 0;
                if (exfat_read_entries(ef, dir, buffer.data(), int(cs / EXFAT_ENTRY_SIZE), int64_t(block * cs)) != 0)
                    return -EXFAT_EIO;
                loaded = block;
            }
            const uint8_t type = buffer[pos % cs];
            if (eod < 0 && type == 0) eod = int64_t(pos);
            if (eod < 0 && (type & EXFAT_ENTRY_VALID)) {
                run = 0;
            } else {
                if (run == 0) run_start = pos;
                if (++run == count) {
                    place->offset = int64_t(run_start);
                    place->eod = eod;
                    return 0;
                }
            }
            pos += EXFAT_ENTRY_SIZE;
        }
        if (grown == 2) return -EXFAT_EIO;
        int rc = grow_for_set(ef, dir, count, run);
        if (rc != 0) return rc;
    }
}

// Writes a new entry set where find_slot placed it, so that every state a crash can leave is a
// directory whose end-of-directory entry hides nothing but unused space, with the set or without
// it. A set over the end entry gets a new end entry after it first. A set past the end (beyond the
// rest of a cluster it did not fit) first gets its room cleared; then the entries passed over
// become unused ones, which moves the end to the room; then the set fills the room.
int put_set(exfat* ef, exfat_node* dir, const std::vector<uint8_t>& set, const Placement& place)
{
    const int count = int(set.size() / EXFAT_ENTRY_SIZE);
    const int64_t end = place.offset + int64_t(set.size());
    if (place.eod < 0 || place.eod >= end) return exfat_write_entries(ef, dir, set.data(), count, place.offset);
    const uint8_t zero[EXFAT_ENTRY_SIZE] = {};
    // Whether the entry after the set, when the directory goes on, must be made an end entry.
    bool seal = false;
    if (uint64_t(end) < dir->size) {
        uint8_t next[EXFAT_ENTRY_SIZE];
        if (exfat_read_entries(ef, dir, next, 1, end) != 0) return -EXFAT_EIO;
        seal = next[0] != 0;
    }
    const uint64_t last = uint64_t(end - 1) / ef->cluster_size, after = uint64_t(end) / ef->cluster_size;
    const bool sealAlong = after == last || follows_on_device(dir, after);
    if (place.eod >= place.offset) {
        if (seal && sealAlong) {
            std::vector<uint8_t> out(set);
            out.resize(out.size() + EXFAT_ENTRY_SIZE, 0);  // in the set's own write
            return exfat_write_entries(ef, dir, out.data(), count + 1, place.offset);
        }
        if (seal && exfat_write_entries(ef, dir, zero, 1, end) != 0) return -EXFAT_EIO;
        return exfat_write_entries(ef, dir, set.data(), count, place.offset);
    }
    std::vector<uint8_t> room(set.size() + EXFAT_ENTRY_SIZE, 0);
    if (exfat_read_entries(ef, dir, room.data(), count, place.offset) != 0) return -EXFAT_EIO;
    if (std::any_of(room.begin(), room.begin() + long(set.size()), [](uint8_t b) { return b != 0; })) {
        std::fill(room.begin(), room.end(), 0);
        if (exfat_write_entries(ef, dir, room.data(), seal && sealAlong ? count + 1 : count, place.offset) != 0)
            return -EXFAT_EIO;
        seal = seal && !sealAlong;
    }
    if (seal && exfat_write_entries(ef, dir, zero, 1, end) != 0) return -EXFAT_EIO;
    const int between = int((place.offset - place.eod) / int64_t(EXFAT_ENTRY_SIZE));
    std::vector<uint8_t> passed(size_t(between) * EXFAT_ENTRY_SIZE);
    if (exfat_read_entries(ef, dir, passed.data(), between, place.eod) != 0) return -EXFAT_EIO;
    for (int i = 0; i < between; i++) {
        uint8_t& type = passed[size_t(i) * EXFAT_ENTRY_SIZE];
        type = type == 0 ? 0x05 : uint8_t(type & ~EXFAT_ENTRY_VALID);  // 0x05: an unused file entry
    }
    if (exfat_write_entries(ef, dir, passed.data(), between, place.eod, true) != 0) return -EXFAT_EIO;
    return exfat_write_entries(ef, dir, set.data(), count, place.offset);
}

void note_used(exfat_node* dir, int64_t offset, int count)
{
    if (dir->slot_hint == offset) dir->slot_hint = offset + int64_t(count) * int64_t(EXFAT_ENTRY_SIZE);
}

// Builds the entry set for `name`, keeping fields of `meta1`/`meta2` when given.
std::vector<uint8_t> build_set(const exfat* ef, const uint16_t* name, const uint8_t* meta1, const uint8_t* meta2,
                               uint16_t attrib)
{
    size_t len = utf16_length(name);
    int count = entries_for(len);
    std::vector<uint8_t> set(size_t(count) * EXFAT_ENTRY_SIZE, 0);
    if (meta1) memcpy(set.data(), meta1, EXFAT_ENTRY_SIZE);
    if (meta2) memcpy(set.data() + EXFAT_ENTRY_SIZE, meta2, EXFAT_ENTRY_SIZE);
    LeWriter f(set.data(), EXFAT_ENTRY_SIZE);
    LeWriter s(set.data() + EXFAT_ENTRY_SIZE, EXFAT_ENTRY_SIZE);
    f.u8(0, EXFAT_ENTRY_FILE);
    f.u8(1, uint8_t(count - 1));
    if (!meta1) {
        f.u16(4, attrib);
        uint16_t date, time;
        uint8_t cs;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        exfat_unix2exfat(now.tv_sec, &date, &time, &cs, 0);
        cs = exfat_centisec_field(cs, uint8_t(now.tv_nsec / 10000000L));
        f.u16(8, time); f.u16(10, date);
        f.u16(12, time); f.u16(14, date);
        f.u16(16, time); f.u16(18, date);
        f.u8(20, cs); f.u8(21, cs);
    }
    s.u8(0, EXFAT_ENTRY_FILE_INFO);
    if (!meta2) s.u8(1, EXFAT_FLAG_ALWAYS1);
    s.u8(3, uint8_t(len));
    s.u16(4, exfat_calc_name_hash(ef, name, len));
    exfat_build_name_entries(name, len, set.data() + 2 * EXFAT_ENTRY_SIZE, count - 2);
    f.u16(2, exfat_set_checksum(set.data(), count));
    return set;
}

int create(exfat* ef, const char* path, uint16_t attrib, exfat_node** created)
{
    exfat_node *dir, *existing;
    uint16_t name[EXFAT_NAME_MAX + 2];
    int rc = exfat_split(ef, &dir, &existing, name, path);
    if (rc != 0) return rc;
    if (existing || exfat_name_unreadable(ef, dir, name)) {
        exfat_put_node(ef, existing);
        exfat_put_node(ef, dir);
        return -EXFAT_EEXIST;
    }
    if (ef->ro) {
        exfat_put_node(ef, dir);
        return -EXFAT_EROFS;
    }
    std::vector<uint8_t> set = build_set(ef, name, nullptr, nullptr, attrib);
    int count = int(set.size() / EXFAT_ENTRY_SIZE);
    Placement place;
    rc = find_slot(ef, dir, count, &place);
    const int64_t offset = place.offset;
    if (rc == 0 && put_set(ef, dir, set, place) != 0) {
        exfat_error("failed to write meta1 entry");
        rc = -EXFAT_EIO;
    }
    if (rc != 0) {
        exfat_put_node(ef, dir);
        return rc;
    }
    note_used(dir, offset, count);
    auto* node = new (std::nothrow) exfat_node;
    if (!node) {
        exfat_put_node(ef, dir);
        return -EXFAT_ENOMEM;
    }
    LeView f(set.data(), EXFAT_ENTRY_SIZE);
    node->id = ef->next_node_id++;
    node->entry_offset = offset;
    node->entry_count = count;
    node->flags = attrib;
    node->crtime = node->mtime = node->atime = exfat_exfat2unix(f.u16(10), f.u16(8), f.u8(20), 0);
    node->crtime_cs = node->mtime_cs = exfat_hundredths(f.u8(20));
    memcpy(node->name, name, sizeof(node->name));
    link_head(dir, node);
    exfat_update_mtime(dir);
    rc = exfat_flush_node(ef, dir);
    if (created) *created = exfat_get_node(node);
    exfat_put_node(ef, dir);
    return rc;
}

// A name in `dir` changed: its modification time becomes now and its entry set is written,
// unless it already shows this second (a run of changes writes it once a second at most).
int touch_directory(exfat* ef, exfat_node* dir)
{
    if (dir->mtime == time(nullptr) && !(dir->flags & EXFAT_ATTRIB_DIRTY)) return 0;
    exfat_update_mtime(dir);
    return exfat_flush_node(ef, dir);
}

// Whether an in-use entry lies at or after `from` in the directory; the end of the
// last one before it, in `last_end`, when none does.
int scan_used(exfat* ef, exfat_node* dir, int64_t from, bool* later, uint64_t* last_end)
{
    *later = false;
    *last_end = 0;
    std::vector<uint8_t> data(size_t(dir->size));
    int total = int(dir->size / EXFAT_ENTRY_SIZE);
    if (exfat_read_entries(ef, dir, data.data(), total, 0) != 0) return -EXFAT_EIO;
    // Nothing after the end-of-directory entry is in use.
    for (int i = 0; i < total; i++) {
        if (data[size_t(i) * EXFAT_ENTRY_SIZE] == 0) {
            total = i;
            break;
        }
    }
    for (int i = total - 1; i >= 0; i--) {
        if (!(data[size_t(i) * EXFAT_ENTRY_SIZE] & EXFAT_ENTRY_VALID)) continue;
        if (int64_t(i) * int64_t(EXFAT_ENTRY_SIZE) >= from) *later = true;
        else *last_end = uint64_t(i + 1) * EXFAT_ENTRY_SIZE;
        break;
    }
    return 0;
}
}  // namespace

int exfat_delete(exfat* ef, exfat_node* node)
{
    exfat_node* parent = node->parent;
    if (!parent || node == ef->root) return -EXFAT_EINVAL;
    if (ef->ro) return -EXFAT_EROFS;
    exfat_get_node(parent);
    if (!erase_entry(ef, node)) {
        exfat_put_node(ef, parent);
        return -EXFAT_EIO;
    }
    int64_t end = node->entry_offset + int64_t(node->entry_count) * int64_t(EXFAT_ENTRY_SIZE);
    exfat_update_mtime(parent);
    unlink_child(node);
    node->flags |= EXFAT_ATTRIB_UNLINKED;
    int rc = 0;
    bool later = false;
    uint64_t last_end = 0;
    if (parent->size > ef->cluster_size && scan_used(ef, parent, end, &later, &last_end) == 0 && !later) {
        uint64_t want = std::max<uint64_t>(last_end, 1);
        want = (want + ef->cluster_size - 1) / ef->cluster_size * ef->cluster_size;
        if (want < parent->size) rc = resize_directory(ef, parent, want, false);
    }
    int flushed = exfat_flush_node(ef, parent);
    exfat_put_node(ef, parent);
    return rc != 0 ? rc : flushed;
}

int exfat_mknod(exfat* ef, const char* path)
{
    exfat_node* node = nullptr;
    int rc = create(ef, path, EXFAT_ATTRIB_ARCH, &node);
    exfat_put_node(ef, node);
    return rc;
}

int exfat_mkdir(exfat* ef, const char* path)
{
    exfat_node* node = nullptr;
    int rc = create(ef, path, EXFAT_ATTRIB_DIR | EXFAT_ATTRIB_ARCH, &node);
    if (rc != 0) {
        exfat_put_node(ef, node);
        return rc;
    }
    rc = exfat_truncate(ef, node, ef->cluster_size, true);
    if (rc == 0) {
        node->valid_size = node->size;
        node->dir_clusters.assign(1, node->start_cluster);
        node->slot_hint = 0;
        node->flags |= EXFAT_ATTRIB_CACHED;
        rc = exfat_flush_node(ef, node);
    }
    if (rc != 0) exfat_delete(ef, node);
    exfat_put_node(ef, node);
    return rc;
}

int exfat_unlink(exfat* ef, exfat_node* node)
{
    if (node->flags & EXFAT_ATTRIB_DIR) return -EXFAT_EISDIR;
    return exfat_delete(ef, node);
}

int exfat_rmdir(exfat* ef, exfat_node* node)
{
    if (!(node->flags & EXFAT_ATTRIB_DIR)) return -EXFAT_ENOTDIR;
    int rc = exfat_cache_directory(ef, node);
    if (rc != 0) return rc;
    if (node->child || node->skipped_sets) return -EXFAT_ENOTEMPTY;
    return exfat_delete(ef, node);
}

int exfat_rename(exfat* ef, const char* old_path, const char* new_path)
{
    exfat_node* node;
    int rc = exfat_lookup(ef, &node, old_path);
    if (rc != 0) return rc;
    if (node == ef->root || !node->parent) {
        exfat_put_node(ef, node);
        return -EXFAT_EINVAL;
    }
    exfat_node *dir, *existing;
    uint16_t name[EXFAT_NAME_MAX + 2];
    rc = exfat_split(ef, &dir, &existing, name, new_path);
    if (rc != 0) {
        exfat_put_node(ef, node);
        return rc;
    }
    auto done = [&](int result) {
        exfat_put_node(ef, existing);
        exfat_put_node(ef, dir);
        exfat_put_node(ef, node);
        return result;
    };
    if (ef->ro) return done(-EXFAT_EROFS);
    if (!existing && exfat_name_unreadable(ef, dir, name)) return done(-EXFAT_EEXIST);
    for (exfat_node* p = dir; p; p = p->parent)
        if (p == node) return done(-EXFAT_EINVAL);
    if (existing == node) {
        exfat_put_node(ef, existing);
        existing = nullptr;
    }
    if (existing) {
        // Everything that could refuse the rename is checked before anything changes.
        bool node_dir = node->flags & EXFAT_ATTRIB_DIR;
        if (existing->flags & EXFAT_ATTRIB_DIR) {
            if (!node_dir) return done(-EXFAT_EISDIR);
            rc = exfat_cache_directory(ef, existing);
            if (rc != 0) return done(rc);
            if (existing->child || existing->skipped_sets) return done(-EXFAT_ENOTEMPTY);
        } else if (node_dir) {
            return done(-EXFAT_ENOTDIR);
        }
    }
    std::vector<uint8_t> old_set(size_t(node->entry_count) * EXFAT_ENTRY_SIZE);
    if (exfat_read_entries(ef, node->parent, old_set.data(), node->entry_count, node->entry_offset) != 0 ||
        old_set[0] != EXFAT_ENTRY_FILE || old_set[EXFAT_ENTRY_SIZE] != EXFAT_ENTRY_FILE_INFO) {
        exfat_error("failed to read meta1 entry on rename");
        return done(-EXFAT_EIO);
    }
    std::vector<uint8_t> set = build_set(ef, name, old_set.data(), old_set.data() + EXFAT_ENTRY_SIZE, 0);
    int count = int(set.size() / EXFAT_ENTRY_SIZE);
    Placement place;
    rc = find_slot(ef, dir, count, &place);
    if (rc != 0) return done(rc);
    const int64_t offset = place.offset;
    // The new entry set goes down first: a crash leaves the entry twice, never lost.
    if (put_set(ef, dir, set, place) != 0) {
        exfat_error("failed to write meta1 entry on rename");
        return done(-EXFAT_EIO);
    }
    note_used(dir, offset, count);
    // Until the old set is erased the rename can be taken back: the new set is erased again.
    auto undo = [&](int result) {
        for (int i = 0; i < count; i++) set[size_t(i) * EXFAT_ENTRY_SIZE] &= uint8_t(~EXFAT_ENTRY_VALID);
        if (exfat_write_entries(ef, dir, set.data(), count, offset) == 0)
            dir->slot_hint = std::min(dir->slot_hint, offset);
        return done(result);
    };
    // The new set is durable before the old one goes: a power cut then may leave both, never
    // neither.
    if (exfat_fsync(ef->dev.get()) != 0) return undo(-EXFAT_EIO);
    if (existing) {
        rc = exfat_delete(ef, existing);
        if (rc != 0) return undo(rc);
    }
    if (!erase_entry(ef, node)) return undo(-EXFAT_EIO);
    exfat_node* from = exfat_get_node(node->parent);
    unlink_child(node);
    node->entry_offset = offset;
    node->entry_count = count;
    memcpy(node->name, name, sizeof(node->name));
    link_head(dir, node);
    // The rename is done: a time that cannot be written now goes with the next flush.
    touch_directory(ef, from);
    if (dir != from) touch_directory(ef, dir);
    exfat_put_node(ef, from);
    return done(0);
}
