// Node references, writing a node back into its entry set, erasing an entry set, and
// raw entry I/O inside a cached directory.
#include <algorithm>
#include <cstring>

#include "ExFatEngine.h"

exfat_node* exfat_get_node(exfat_node* node)
{
    node->references++;
    return node;
}

void exfat_put_node(exfat* ef, exfat_node* node)
{
    if (!node) return;
    if (node->references <= 0) exfat_bug("reference counter of a node is below zero");
    if (--node->references == 0 && (node->flags & EXFAT_ATTRIB_UNLINKED)) exfat_cleanup_node(ef, node);
}

int exfat_cleanup_node(exfat* ef, exfat_node* node)
{
    if (node->references != 0 || !(node->flags & EXFAT_ATTRIB_UNLINKED)) return 0;
    // Its entry set is gone already, so nothing refers to these clusters any more.
    int rc = exfat_truncate(ef, node, 0, false);
    delete node;
    return rc;
}

int exfat_dir_refresh_clusters(exfat* ef, exfat_node* dir)
{
    std::vector<uint32_t> clusters;
    int rc;
    if (dir == ef->root) {
        rc = exfat_chain_clusters(ef, dir->start_cluster, false, 0, true, &clusters);
        if (rc == 0) dir->size = dir->valid_size = uint64_t(clusters.size()) * ef->cluster_size;
    } else {
        uint64_t n = (dir->size + ef->cluster_size - 1) / ef->cluster_size;
        rc = exfat_chain_clusters(ef, dir->start_cluster, (dir->flags & EXFAT_ATTRIB_CONTIGUOUS) != 0, n, false,
                                  &clusters);
    }
    if (rc != 0) {
        exfat_error("bad cluster chain of a directory (start 0x%x)", dir->start_cluster);
        return -EXFAT_EIO;
    }
    dir->dir_clusters = std::move(clusters);
    return 0;
}

namespace {
// Runs of entries that stay within one cluster, as (device offset, bytes).
template <typename Fn>
int for_each_piece(exfat* ef, exfat_node* dir, int64_t offset, size_t bytes, Fn fn)
{
    size_t done = 0;
    while (done < bytes) {
        uint64_t at = uint64_t(offset) + done;
        uint64_t index = at / ef->cluster_size;
        if (offset < 0 || index >= dir->dir_clusters.size()) return -EXFAT_EIO;
        size_t in = size_t(at % ef->cluster_size);
        size_t len = std::min<size_t>(ef->cluster_size - in, bytes - done);
        if (!fn(exfat_c2o(ef, dir->dir_clusters[index]) + int64_t(in), done, len)) return -EXFAT_EIO;
        done += len;
    }
    return 0;
}
}  // namespace

int exfat_read_entries(exfat* ef, exfat_node* dir, void* buffer, int count, int64_t offset)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    return for_each_piece(ef, dir, offset, size_t(count) * EXFAT_ENTRY_SIZE, [&](int64_t dev, size_t at, size_t len) {
        return exfat_pread(ef->dev.get(), out + at, len, dev) == ssize_t(len);
    });
}

int exfat_write_entries(exfat* ef, exfat_node* dir, const void* buffer, int count, int64_t offset, bool tail_first)
{
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    // Pieces in clusters that lie side by side on the device go down in one write, so that a
    // crash cannot leave a set half old, half new (its checksum wrong, the file unreadable).
    struct Run {
        int64_t dev;
        size_t at, len;
    };
    std::vector<Run> runs;
    int rc = for_each_piece(ef, dir, offset, size_t(count) * EXFAT_ENTRY_SIZE, [&](int64_t dev, size_t at, size_t len) {
        if (!runs.empty() && runs.back().dev + int64_t(runs.back().len) == dev)
            runs.back().len += len;
        else
            runs.push_back({dev, at, len});
        return true;
    });
    if (rc != 0) return rc;
    if (tail_first) std::reverse(runs.begin(), runs.end());
    for (const Run& r : runs)
        if (wapper_write_one(ef->dev.get(), r.dev, in + r.at, r.len) != ssize_t(r.len)) return -EXFAT_EIO;
    return 0;
}

int exfat_flush_node(exfat* ef, exfat_node* node)
{
    if (!(node->flags & EXFAT_ATTRIB_DIRTY)) return 0;
    if (node == ef->root || !node->parent || (node->flags & EXFAT_ATTRIB_UNLINKED)) {
        node->flags &= ~(EXFAT_ATTRIB_DIRTY | EXFAT_ATTRIB_ATIME);  // no entry set to write
        return 0;
    }
    if (ef->ro) return -EXFAT_EROFS;
    int count = node->entry_count;
    if (count < 3) return -EXFAT_EIO;
    std::vector<uint8_t> set(size_t(count) * EXFAT_ENTRY_SIZE);
    if (exfat_read_entries(ef, node->parent, set.data(), count, node->entry_offset) != 0) {
        exfat_error("failed to read meta1 entry on flush");
        return -EXFAT_EIO;
    }
    if (set[0] != EXFAT_ENTRY_FILE || set[EXFAT_ENTRY_SIZE] != EXFAT_ENTRY_FILE_INFO) {
        exfat_error("entry set of a node is gone on flush");
        return -EXFAT_EIO;
    }
    LeWriter m1(set.data(), EXFAT_ENTRY_SIZE);
    LeView v1(set.data(), EXFAT_ENTRY_SIZE);
    m1.u16(4, uint16_t(node->flags & 0xFFFF));
    uint16_t date, time;
    uint8_t cs;
    exfat_unix2exfat(node->crtime, &date, &time, &cs, v1.u8(22));
    m1.u16(8, time); m1.u16(10, date); m1.u8(20, exfat_centisec_field(cs, node->crtime_cs));
    exfat_unix2exfat(node->mtime, &date, &time, &cs, v1.u8(23));
    m1.u16(12, time); m1.u16(14, date); m1.u8(21, exfat_centisec_field(cs, node->mtime_cs));
    exfat_unix2exfat(node->atime, &date, &time, nullptr, v1.u8(24));
    m1.u16(16, time); m1.u16(18, date);
    LeWriter m2(set.data() + EXFAT_ENTRY_SIZE, EXFAT_ENTRY_SIZE);
    bool contiguous = node->size != 0 && (node->flags & EXFAT_ATTRIB_CONTIGUOUS);
    m2.u8(1, uint8_t(EXFAT_FLAG_ALWAYS1 | (contiguous ? EXFAT_FLAG_CONTIGUOUS : 0)));
    m2.u64(8, (node->flags & EXFAT_ATTRIB_DIR) ? node->size : node->valid_size);
    m2.u32(20, node->size ? node->start_cluster : 0);
    m2.u64(24, node->size);
    m1.u16(2, exfat_set_checksum(set.data(), count));
    // The bitmap goes down first: a crash between the two then leaves clusters marked in use that
    // no set claims (lost space), never a set claiming clusters marked free for others to take.
    if (exfat_flush_bitmap(ef) != 0) return -EXFAT_EIO;
    if (exfat_write_entries(ef, node->parent, set.data(), 2, node->entry_offset) != 0) {
        exfat_error("failed to write meta1 entry on flush");
        return -EXFAT_EIO;
    }
    node->flags &= ~(EXFAT_ATTRIB_DIRTY | EXFAT_ATTRIB_ATIME);
    return 0;
}

bool erase_entry(exfat* ef, exfat_node* node)
{
    int count = node->entry_count;
    if (!node->parent || count < 1) return false;
    std::vector<uint8_t> set(size_t(count) * EXFAT_ENTRY_SIZE);
    if (exfat_read_entries(ef, node->parent, set.data(), count, node->entry_offset) != 0) {
        exfat_error("failed to read an entry set to erase");
        return false;
    }
    if (set[0] != EXFAT_ENTRY_FILE) {
        exfat_error("entry set to erase is gone");
        return false;
    }
    for (int i = 0; i < count; i++) set[size_t(i) * EXFAT_ENTRY_SIZE] &= uint8_t(~EXFAT_ENTRY_VALID);
    // A set on clusters apart (made elsewhere) goes from its end: a crash in between leaves a set
    // cut short, whose name stays taken, rather than entries that belong to no set.
    if (exfat_write_entries(ef, node->parent, set.data(), count, node->entry_offset, true) != 0) {
        exfat_error("failed to erase meta1 entry");
        return false;
    }
    node->parent->slot_hint = std::min(node->parent->slot_hint, node->entry_offset);
    return true;
}
