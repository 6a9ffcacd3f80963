// Reading a directory into the node tree. An entry set that fails its checks is skipped
// and logged; only I/O errors and a broken directory chain fail the whole directory.
#include <cstring>

#include "ExFatEngine.h"

namespace {
// Loads all of a directory's clusters into one buffer, walks its 32-byte entries and hangs a node
// under the directory for each file set that passes its checks. In the root, the same walk also
// loads the allocation bitmap, the up-case table and the volume label. Names from damaged sets are
// collected in dir->unreadable_names, where exfat_name_unreadable looks them up so that a name
// still on disk counts as taken. EXFAT_ATTRIB_CACHED is set last, once the walk has finished, and
// makes later calls return at once until exfat_reset_cache clears it on the root.
constexpr uint64_t kMaxDirectoryBytes = 256ull * 1024 * 1024;

// Walks to the tail, so that siblings keep the order their sets have on disk.
void append_child(exfat_node* dir, exfat_node* node)
{
    node->parent = dir;
    exfat_node* last = dir->child;
    if (!last) {
        dir->child = node;
        return;
    }
    while (last->next) last = last->next;
    last->next = node;
    node->prev = last;
}

// Deletes the whole subtree below dir but not dir itself. The next pointer is saved before the
// delete, since it lives in the node being freed.
void free_children(exfat_node* dir)
{
    exfat_node* c = dir->child;
    while (c) {
        exfat_node* next = c->next;
        free_children(c);
        delete c;
        c = next;
    }
    dir->child = nullptr;
}

bool in_use(const uint8_t* e) { return (e[0] & EXFAT_ENTRY_VALID) != 0; }
// Both bits must be set: a deleted secondary entry has lost its valid bit and does not continue a
// set.
bool secondary(const uint8_t* e) { return (e[0] & (EXFAT_ENTRY_VALID | EXFAT_ENTRY_CONTINUED)) == (EXFAT_ENTRY_VALID | EXFAT_ENTRY_CONTINUED); }

// Parses the entry set at `e` (count entries). Answers the node, or null when the set
// is to be skipped; then `name_read` holds the set's name when that much could be read.
exfat_node* parse_file_set(exfat* ef, const uint8_t* e, int count, int64_t offset, std::vector<uint16_t>* name_read)
{
    // Emptied first, so that a set rejected before its name is decoded leaves the caller no name
    // to reserve.
    name_read->clear();
    LeView f(e, EXFAT_ENTRY_SIZE);
    LeView s(e + EXFAT_ENTRY_SIZE, EXFAT_ENTRY_SIZE);
    if (s.u8(0) != EXFAT_ENTRY_FILE_INFO) {
        exfat_warn("entry set at %lld has no stream entry", (long long)offset);
        return nullptr;
    }
    uint8_t flags = s.u8(1);
    uint8_t name_length = s.u8(3);
    int name_entries = (name_length + EXFAT_ENAME_MAX - 1) / EXFAT_ENAME_MAX;
    if (flags & ~(EXFAT_FLAG_ALWAYS1 | EXFAT_FLAG_CONTIGUOUS)) {
        exfat_warn("unknown flags in meta2 (0x%hhx)", flags);
        return nullptr;
    }
    // The count includes the file entry, and one of the others is the stream entry. A name of 20
    // units needs 2 name entries, so count must be at least 4.
    if (name_length == 0 || 1 + name_entries > count - 1) {
        exfat_warn("entry set at %lld: name of %u units does not fit %d entries", (long long)offset, name_length, count);
        return nullptr;
    }
    for (int i = 0; i < name_entries; i++) {
        if (e[size_t(2 + i) * EXFAT_ENTRY_SIZE] != EXFAT_ENTRY_FILE_NAME) {
            exfat_warn("entry set at %lld: missing name entry", (long long)offset);
            return nullptr;
        }
    }
    // Entries after the name may be of unknown kinds if they are marked optional; an unknown
    // critical one means the set cannot be interpreted, so it is rejected.
    for (int i = 2 + name_entries; i < count; i++) {
        if (!(e[size_t(i) * EXFAT_ENTRY_SIZE] & EXFAT_ENTRY_OPTIONAL)) {
            exfat_warn("entry set at %lld: unknown critical entry 0x%hhx", (long long)offset, e[size_t(i) * EXFAT_ENTRY_SIZE]);
            return nullptr;
        }
    }
    uint16_t name[EXFAT_NAME_MAX + 1] = {};
    for (int i = 0; i < name_length; i++) {
        LeView n(e + size_t(2 + i / EXFAT_ENAME_MAX) * EXFAT_ENTRY_SIZE, EXFAT_ENTRY_SIZE);
        name[i] = n.u16(2 + size_t(i % EXFAT_ENAME_MAX) * 2);
    }
    // Filled before the checksum and the later checks, so that a set failing any of those still
    // reports its name. The terminating zero is included.
    name_read->assign(name, name + name_length + 1);
    uint16_t sum = exfat_set_checksum(e, count);
    if (sum != f.u16(2)) {
        exfat_warn("entry set at %lld has invalid checksum (%#hx != %#hx)", (long long)offset, sum, f.u16(2));
        return nullptr;
    }
    uint16_t attrib = f.u16(4);
    uint64_t valid = s.u64(8);
    uint32_t start = s.u32(20);
    uint64_t size = s.u64(24);
    bool contiguous = (flags & EXFAT_FLAG_CONTIGUOUS) != 0;
    uint64_t heap_bytes = uint64_t(ef->cluster_count) * ef->cluster_size;
    if (valid > size || size > heap_bytes) {
        exfat_warn("entry set at %lld: bad sizes (valid %llu, size %llu)", (long long)offset, (unsigned long long)valid,
                   (unsigned long long)size);
        return nullptr;
    }
    // An empty file owns no clusters, so whatever start cluster or contiguous flag the disk holds
    // is dropped.
    if (size == 0) {
        start = 0;
        contiguous = false;
    } else {
        uint64_t clusters = (size + ef->cluster_size - 1) / ef->cluster_size;
        // Cluster numbers begin at 2, so a contiguous run may end at cluster_count + 2, exclusive.
        // With 100 clusters, a run of 2 from cluster 100 just fits, and a run of 3 is rejected.
        if (!exfat_cluster_valid(ef, start) ||
            (contiguous && uint64_t(start) + clusters > uint64_t(ef->cluster_count) + 2)) {
            exfat_warn("entry set at %lld: invalid cluster 0x%x", (long long)offset, start);
            return nullptr;
        }
    }
    // Directories are read by whole clusters, so they must own at least one and have no partial
    // cluster at the end.
    if ((attrib & EXFAT_ATTRIB_DIR) && (size == 0 || size % ef->cluster_size != 0)) {
        exfat_warn("directory at %lld has a bad size %llu", (long long)offset, (unsigned long long)size);
        return nullptr;
    }
    auto* node = new (std::nothrow) exfat_node;
    if (!node) return nullptr;
    node->id = ef->next_node_id++;
    node->entry_offset = offset;
    node->entry_count = count;
    node->flags = attrib | (contiguous ? EXFAT_ATTRIB_CONTIGUOUS : 0);
    node->start_cluster = start;
    node->fptr_cluster = start;
    node->size = size;
    // A directory counts as valid over its full size, whatever its stream entry says.
    node->valid_size = (attrib & EXFAT_ATTRIB_DIR) ? size : valid;
    node->crtime_tzo = f.u8(22);
    node->mtime_tzo = f.u8(23);
    node->atime_tzo = f.u8(24);
    node->crtime = exfat_exfat2unix(f.u16(10), f.u16(8), f.u8(20), node->crtime_tzo);
    node->mtime = exfat_exfat2unix(f.u16(14), f.u16(12), f.u8(21), node->mtime_tzo);
    // The hundredths are kept only beside a usable time; a time that converts to 0 gets none.
    node->crtime_cs = node->crtime != 0 ? exfat_hundredths(f.u8(20)) : 0;
    node->mtime_cs = node->mtime != 0 ? exfat_hundredths(f.u8(21)) : 0;
    node->atime = exfat_exfat2unix(f.u16(18), f.u16(16), 0, node->atime_tzo);
    memcpy(node->name, name, sizeof(name));
    return node;
}

// A set cut short by a crash (its file entry claims more entries than follow): as much of its
// name as its stream entry and the name entries that did reach the disk tell stays taken.
void keep_partial_name(exfat_node* dir, const uint8_t* e, int left)
{
    // Without a stream entry directly after the file entry, neither the length nor the hash of the
    // name is known, so nothing can be reserved.
    if (left < 2 || e[EXFAT_ENTRY_SIZE] != EXFAT_ENTRY_FILE_INFO) return;
    LeView s(e + EXFAT_ENTRY_SIZE, EXFAT_ENTRY_SIZE);
    exfat_node::unreadable_name taken;
    taken.length = s.u8(3);
    taken.hash = s.u16(4);
    if (taken.length == 0) return;
    // Stops at the claimed length, at the end of the directory or at the first entry that is not a
    // name entry. For a 20-unit name with only its first name entry present, 15 units are
    // collected and whole stays false.
    for (int j = 2; j < left && taken.units.size() < taken.length; j++) {
        const uint8_t* n = e + size_t(j) * EXFAT_ENTRY_SIZE;
        if (n[0] != EXFAT_ENTRY_FILE_NAME) break;
        LeView v(n, EXFAT_ENTRY_SIZE);
        for (int k = 0; k < EXFAT_ENAME_MAX && taken.units.size() < taken.length; k++)
            taken.units.push_back(v.u16(2 + size_t(k) * 2));
    }
    taken.whole = taken.units.size() == taken.length;
    dir->unreadable_names.push_back(std::move(taken));
}

// Answers nonzero only when loading the bitmap or the up-case table fails, which fails the
// directory read too. A bad label is tolerated and entries of other types are ignored.
int read_root_entry(exfat* ef, const uint8_t* e)
{
    LeView v(e, EXFAT_ENTRY_SIZE);
    switch (e[0]) {
    case EXFAT_ENTRY_BITMAP:
        if (!ef->cmap.chunk.empty()) return 0;  // only the first one is used
        return exfat_load_bitmap(ef, v.u32(20), v.u64(24));
    case EXFAT_ENTRY_UPCASE:
        if (!ef->upcase.empty()) return 0;
        return exfat_load_upcase(ef, v.u32(20), v.u64(24), v.u32(4));
    case EXFAT_ENTRY_LABEL: {
        uint8_t length = v.u8(1);
        if (length > EXFAT_LABEL_MAX) {
            exfat_warn("too long label (%hhu chars)", length);
            return 0;
        }
        uint16_t label[EXFAT_LABEL_MAX + 1] = {};
        for (int i = 0; i < length; i++) label[i] = v.u16(2 + size_t(i) * 2);
        // A label that cannot be converted is shown as empty, not as a half-written string.
        if (utf16_to_utf8(ef->label, label, 91, length) != 0) ef->label[0] = '\0';
        return 0;
    }
    }
    return 0;
}
}  // namespace

// Returns 0 or a negative error code. The nodes it creates belong to dir and are freed through
// free_children.
int exfat_cache_directory(exfat* ef, exfat_node* dir)
{
    if (dir->flags & EXFAT_ATTRIB_CACHED) return 0;
    if (!(dir->flags & EXFAT_ATTRIB_DIR)) return -EXFAT_ENOTDIR;
    int rc = exfat_dir_refresh_clusters(ef, dir);
    if (rc != 0) return rc;
    uint64_t bytes = uint64_t(dir->dir_clusters.size()) * ef->cluster_size;
    // Checked before allocating, since the size comes from the disk; the limit also keeps the
    // entry count well within an int, at most 8388608 entries.
    if (bytes > kMaxDirectoryBytes) {
        exfat_error("directory too large (%llu bytes)", (unsigned long long)bytes);
        return -EXFAT_EIO;
    }
    std::vector<uint8_t> data;
    try {
        data.resize(size_t(bytes));
    } catch (...) {
        return -EXFAT_ENOMEM;
    }
    for (size_t i = 0; i < dir->dir_clusters.size(); i++) {
        if (exfat_pread(ef->dev.get(), data.data() + i * ef->cluster_size, ef->cluster_size,
                        exfat_c2o(ef, dir->dir_clusters[i])) != ssize_t(ef->cluster_size)) {
            exfat_error("failed to read directory cluster %#x", dir->dir_clusters[i]);
            return -EXFAT_EIO;
        }
    }
    int total = int(bytes / EXFAT_ENTRY_SIZE);
    // The directory ends at its first end-of-directory entry (type 0): whatever lies after it is
    // unused, whatever it looks like, as every other reader takes it.
    for (int i = 0; i < total; i++) {
        if (data[size_t(i) * EXFAT_ENTRY_SIZE] == 0) {
            total = i;
            break;
        }
    }
    int skipped = 0;
    std::vector<uint16_t> name_read;
    dir->unreadable_names.clear();
    // Byte offset within the directory of the first unused entry, or -1 while none has been met.
    int64_t first_free = -1;
    for (int i = 0; i < total;) {
        const uint8_t* e = data.data() + size_t(i) * EXFAT_ENTRY_SIZE;
        if (!in_use(e)) {
            if (first_free < 0) first_free = int64_t(i) * int64_t(EXFAT_ENTRY_SIZE);
            i++;
            continue;
        }
        if (e[0] == EXFAT_ENTRY_BITMAP || e[0] == EXFAT_ENTRY_UPCASE || e[0] == EXFAT_ENTRY_LABEL) {
            // These types have a meaning in the root alone; in other directories they are stepped
            // over.
            if (dir == ef->root) {
                rc = read_root_entry(ef, e);
                if (rc != 0) {
                    // Drops the children gathered so far. The cached flag is still clear, so a
                    // later call starts over without duplicates.
                    free_children(dir);
                    return rc;
                }
            }
            i++;
            continue;
        }
        if (secondary(e)) {
            exfat_warn("unexpected continuation 0x%hhx at %d", e[0], i);
            skipped++;
            i++;
            continue;
        }
        int count = 1 + e[1];
        if (e[0] != EXFAT_ENTRY_FILE) {
            // Another primary entry (a volume GUID, padding, or one we do not know):
            // keep clear of it and of the secondary entries it claims.
            if (!(e[0] & EXFAT_ENTRY_OPTIONAL)) {
                exfat_warn("unknown entry type 0x%hhx", e[0]);
                skipped++;
            }
            // Advances over the secondaries really present, not the number claimed, so a wrong
            // count cannot swallow the next primary entry.
            int j = 1;
            while (j < count && i + j < total && secondary(e + size_t(j) * EXFAT_ENTRY_SIZE)) j++;
            i += j;
            continue;
        }
        // The smallest file set has three entries: file, stream and one name entry. All the
        // claimed secondaries must lie before the end of the directory and be in use.
        bool complete = count >= 3 && i + count <= total;
        for (int j = 1; complete && j < count; j++)
            if (!secondary(e + size_t(j) * EXFAT_ENTRY_SIZE)) complete = false;
        if (!complete) {
            exfat_warn("incomplete entry set at %d (%d continuations)", i, count - 1);
            skipped++;
            keep_partial_name(dir, e, total - i);
            // Steps over the file entry alone, as its count is unreliable. Secondaries left behind
            // it are then met as unexpected continuations and add to skipped as well, so one
            // broken set can count several times.
            i++;
            continue;
        }
        exfat_node* node = parse_file_set(ef, e, count, int64_t(i) * int64_t(EXFAT_ENTRY_SIZE), &name_read);
        if (node) {
            append_child(dir, node);
        } else {
            skipped++;
            if (!name_read.empty()) {
                // One UTF-16 unit needs at most three bytes of UTF-8, plus one for the terminator.
                char shown[EXFAT_NAME_MAX * 3 + 1] = {};
                if (utf16_to_utf8(shown, name_read.data(), sizeof(shown), name_read.size() - 1) != 0) shown[0] = '\0';
                exfat_warn("entry set at %d cannot be read; its name \"%s\" stays taken", i, shown);
                exfat_node::unreadable_name taken;
                // The terminator is left out here; exfat_name_unreadable appends its own.
                taken.units.assign(name_read.begin(), name_read.end() - 1);
                taken.whole = true;
                dir->unreadable_names.push_back(std::move(taken));
            }
        }
        i += count;
    }
    dir->skipped_sets = skipped;
    // Where a search for room can begin: the first unused entry, or else the end of the entries in
    // use. With 10 entries and no gap, that is byte 320.
    dir->slot_hint = first_free < 0 ? int64_t(total) * int64_t(EXFAT_ENTRY_SIZE) : first_free;
    dir->flags |= EXFAT_ATTRIB_CACHED;
    return 0;
}

// Tells whether name would collide, ignoring case, with a set in dir that could not be read. It
// looks at the list filled by exfat_cache_directory, so dir must have been cached first.
bool exfat_name_unreadable(const exfat* ef, const exfat_node* dir, const uint16_t* name)
{
    const size_t length = utf16_length(name);
    for (const auto& taken : dir->unreadable_names) {
        if (taken.whole) {
            std::vector<uint16_t> whole(taken.units);
            whole.push_back(0);
            if (exfat_name_equal(ef, whole.data(), name)) return true;
            continue;
        }
        // Only the first units are known: the length and the hash of the whole name decide too.
        if (length != taken.length || exfat_calc_name_hash(ef, name, length) != taken.hash) continue;
        // The lengths match at this point, so k stays within name. If no units survived on disk,
        // equal length and hash alone count as a match.
        bool same = true;
        for (size_t k = 0; same && k < taken.units.size(); k++)
            same = exfat_upcase(ef, taken.units[k]) == exfat_upcase(ef, name[k]);
        if (same) return true;
    }
    return false;
}

// Frees every node below the root, so pointers to them held elsewhere become invalid. The root
// itself survives, and with its cached flag cleared the next exfat_cache_directory reads it from
// the device again.
void exfat_reset_cache(exfat* ef)
{
    if (!ef->root) return;
    free_children(ef->root);
    ef->root->flags &= ~EXFAT_ATTRIB_CACHED;
}
