// Growing and shrinking cluster chains, and file data I/O. Bytes between the valid data
// length and the size read as zeros; the valid length is raised only over written bytes.
#include <algorithm>
#include <cstring>
#include <functional>

#include "ExFatEngine.h"

namespace {
uint64_t clusters_for(const exfat* ef, uint64_t bytes) { return (bytes + ef->cluster_size - 1) / ef->cluster_size; }

// Writes the FAT entries that link first -> first+1 -> ... -> first+count-1 -> last_next.
bool set_fat_run(exfat* ef, uint32_t first, uint32_t count, uint32_t last_next)
{
    const uint32_t kBatch = 4096;
    for (uint32_t done = 0; done < count;) {
        uint32_t n = std::min(kBatch, count - done);
        std::vector<uint8_t> raw(size_t(n) * 4);
        LeWriter w(raw.data(), raw.size());
        for (uint32_t i = 0; i < n; i++) {
            uint32_t c = first + done + i;
            w.u32(size_t(i) * 4, done + i + 1 == count ? last_next : c + 1);
        }
        uint32_t c0 = first + done;
        if (!exfat_cluster_valid(ef, c0) || !exfat_cluster_valid(ef, c0 + n - 1)) return false;
        if (exfat_pwrite(ef->dev.get(), raw.data(), raw.size(), int64_t(ef->fat_offset + uint64_t(c0) * 4)) !=
            ssize_t(raw.size())) {
            ef->fat_cache.clear();
            return false;
        }
        done += n;
    }
    ef->fat_cache.clear();
    return true;
}

// Frees `count` clusters starting at `cluster`, following the node's chain.
int free_chain(exfat* ef, exfat_node* node, uint32_t cluster, uint64_t count)
{
    bool contiguous = (node->flags & EXFAT_ATTRIB_CONTIGUOUS) != 0;
    for (uint64_t i = 0; i < count; i++) {
        if (!exfat_cluster_valid(ef, cluster)) {
            exfat_error("invalid cluster 0x%x while freeing after shrink", cluster);
            return -EXFAT_EIO;
        }
        uint32_t next = contiguous ? cluster + 1 : exfat_next_cluster(ef, node, cluster);
        if (!contiguous && !exfat_set_fat(ef, cluster, EXFAT_CLUSTER_FREE)) return -EXFAT_EIO;
        if (free_cluster(ef, cluster) != 0) return -EXFAT_EIO;
        cluster = next;
    }
    return 0;
}

int grow_file(exfat* ef, exfat_node* node, uint64_t have, uint64_t want, uint32_t hint_first)
{
    uint32_t prev;
    uint64_t allocated = 0;
    uint32_t first_new = 0;
    if (have == 0) {
        prev = allocate_cluster(ef, hint_first);
        if (prev == EXFAT_CLUSTER_END) return -EXFAT_ENOSPC;
        node->start_cluster = prev;
        node->fptr_index = 0;
        node->fptr_cluster = prev;
        if (node != ef->root) node->flags |= EXFAT_ATTRIB_CONTIGUOUS;
        first_new = prev;
        allocated = 1;
    } else {
        prev = exfat_advance_cluster(ef, node, uint32_t(have - 1));
        if (!exfat_cluster_valid(ef, prev)) {
            exfat_error("invalid cluster 0x%x while growing", prev);
            return -EXFAT_EIO;
        }
    }
    std::vector<uint32_t> added;
    if (have == 0) added.push_back(prev);
    const size_t first_link = added.size();
    for (uint64_t k = have + allocated, hint = prev; k < want; k++) {
        // The first new cluster where the caller wants it, when it said; then each after the last.
        uint32_t next = allocate_cluster(ef, k == have && exfat_cluster_valid(ef, hint_first) ? hint_first : uint32_t(hint + 1));
        if (next == EXFAT_CLUSTER_END) {
            // Give back what this call took; the file stays as it was (no link was written yet).
            for (uint32_t c : added) free_cluster(ef, c);
            if (have == 0) {
                node->start_cluster = 0;
                node->fptr_index = 0;
                node->fptr_cluster = 0;
                node->flags &= ~EXFAT_ATTRIB_CONTIGUOUS;
            }
            return -EXFAT_ENOSPC;
        }
        added.push_back(next);
        hint = next;
    }
    bool links = !(node->flags & EXFAT_ATTRIB_CONTIGUOUS);
    for (size_t i = first_link, p = prev; i < added.size() && !links; p = added[i++])
        links = added[i] != p + 1;
    // Clusters are marked in use before any link to them is written: a crash in between leaves
    // lost space, never a chain running into clusters that are free for others.
    if (links && exfat_flush_bitmap(ef) != 0) return -EXFAT_EIO;
    // The links are written from the chain's new end back to the old one, so that no crash leaves
    // the file's chain running into an entry not yet written.
    std::vector<std::pair<uint32_t, uint32_t>> fat_links;
    uint32_t run_count = 0, run_next = 0;  // a contiguous file turned into a chain
    for (size_t i = first_link; i < added.size(); i++) {
        const uint32_t next = added[i];
        if ((node->flags & EXFAT_ATTRIB_CONTIGUOUS) && next != prev + 1) {
            run_count = uint32_t(uint64_t(prev) - node->start_cluster + 1);
            run_next = next;
            node->flags &= ~EXFAT_ATTRIB_CONTIGUOUS;
            node->flags |= EXFAT_ATTRIB_DIRTY;
        } else if (!(node->flags & EXFAT_ATTRIB_CONTIGUOUS)) {
            fat_links.emplace_back(prev, next);
        }
        prev = next;
    }
    (void)first_new;
    if (!(node->flags & EXFAT_ATTRIB_CONTIGUOUS) && !exfat_set_fat(ef, prev, EXFAT_CLUSTER_END)) return -EXFAT_EIO;
    for (auto it = fat_links.rbegin(); it != fat_links.rend(); ++it)
        if (!exfat_set_fat(ef, it->first, it->second)) return -EXFAT_EIO;
    if (run_count && !set_fat_run(ef, node->start_cluster, run_count, run_next)) return -EXFAT_EIO;
    return 0;
}

// Calls fn(device offset, position in the transfer, length) for each run of
// consecutive clusters covering [offset, offset + size) of the node's data.
int for_each_run(exfat* ef, exfat_node* node, uint64_t offset, uint64_t size,
                 const std::function<bool(int64_t, uint64_t, uint64_t)>& fn)
{
    if (size == 0) return 0;
    uint32_t index = uint32_t(offset / ef->cluster_size);
    uint32_t cluster = exfat_advance_cluster(ef, node, index);
    uint64_t done = 0;
    uint64_t in = offset % ef->cluster_size;
    while (done < size) {
        if (!exfat_cluster_valid(ef, cluster)) {
            exfat_error("invalid cluster 0x%x while reading", cluster);
            return -EXFAT_EIO;
        }
        uint32_t first = cluster;
        uint64_t len = std::min<uint64_t>(ef->cluster_size - in, size - done);
        // Extend the run over clusters that follow each other.
        while (done + len < size) {
            uint32_t next = exfat_next_cluster(ef, node, cluster);
            index++;
            if (exfat_cluster_valid(ef, next)) {
                node->fptr_index = index;
                node->fptr_cluster = next;
            }
            if (next != cluster + 1 || !exfat_cluster_valid(ef, next)) {
                if (!fn(exfat_c2o(ef, first) + int64_t(in), done, len)) return -EXFAT_EIO;
                done += len;
                in = 0;
                cluster = next;
                goto next_run;
            }
            cluster = next;
            len += std::min<uint64_t>(ef->cluster_size, size - done - len);
        }
        if (!fn(exfat_c2o(ef, first) + int64_t(in), done, len)) return -EXFAT_EIO;
        done += len;
    next_run:;
    }
    return 0;
}

int zero_range(exfat* ef, exfat_node* node, uint64_t from, uint64_t to)
{
    if (to <= from) return 0;
    return for_each_run(ef, node, from, to - from, [&](int64_t dev, uint64_t, uint64_t len) {
        while (len) {
            size_t n = size_t(std::min<uint64_t>(len, ef->zero_cluster.size()));
            // A directory's new clusters are read for free entries next; a file's are not.
            const ssize_t done = (node->flags & EXFAT_ATTRIB_DIR)
                                     ? exfat_pwrite(ef->dev.get(), ef->zero_cluster.data(), n, dev)
                                     : exfat_pwrite_data(ef->dev.get(), ef->zero_cluster.data(), n, dev);
            if (done != ssize_t(n)) return false;
            dev += int64_t(n);
            len -= n;
        }
        return true;
    });
}
}  // namespace

int exfat_truncate(exfat* ef, exfat_node* node, uint64_t size, bool erase, uint32_t hint)
{
    if (node->size == size) return 0;
    if (ef->ro) return -EXFAT_EROFS;
    if (size > uint64_t(ef->cluster_count) * ef->cluster_size) return -EXFAT_ENOSPC;
    const uint64_t have = clusters_for(ef, node->size);
    const uint64_t want = clusters_for(ef, size);
    const uint64_t old_size = node->size;
    if (want < have) {
        uint32_t last_kept = 0, first_free;
        if (want > 0) {
            last_kept = exfat_advance_cluster(ef, node, uint32_t(want - 1));
            if (!exfat_cluster_valid(ef, last_kept)) {
                exfat_error("invalid cluster 0x%x while shrinking", last_kept);
                return -EXFAT_EIO;
            }
            first_free = exfat_next_cluster(ef, node, last_kept);
        } else {
            first_free = node->start_cluster;
        }
        // The entry must stop claiming the clusters before anyone else can take them.
        exfat_node saved_fields;
        saved_fields.size = node->size;
        saved_fields.valid_size = node->valid_size;
        saved_fields.start_cluster = node->start_cluster;
        saved_fields.flags = node->flags;
        const uint32_t contiguous = node->flags & EXFAT_ATTRIB_CONTIGUOUS;
        node->size = size;
        node->valid_size = std::min(node->valid_size, size);
        if (want == 0) {
            node->start_cluster = 0;
            node->flags &= ~EXFAT_ATTRIB_CONTIGUOUS;
        }
        node->fptr_index = 0;
        node->fptr_cluster = node->start_cluster;
        node->flags |= EXFAT_ATTRIB_DIRTY;
        if (!(node->flags & EXFAT_ATTRIB_UNLINKED) && node->parent) {
            int rc = exfat_flush_node(ef, node);
            if (rc != 0) {
                node->size = saved_fields.size;
                node->valid_size = saved_fields.valid_size;
                node->start_cluster = saved_fields.start_cluster;
                node->flags = saved_fields.flags;
                return rc;
            }
        }
        if (want > 0 && !contiguous && !exfat_set_fat(ef, last_kept, EXFAT_CLUSTER_END)) return -EXFAT_EIO;
        exfat_node walker;  // follows the old chain shape
        walker.flags = contiguous;
        int rc = free_chain(ef, &walker, first_free, have - want);
        if (rc != 0) return rc;
    } else if (want > have) {
        int rc = grow_file(ef, node, have, want, hint);
        if (rc != 0) return rc;
    }
    node->size = size;
    if (size < node->valid_size) node->valid_size = size;
    if (erase && size > old_size) {
        // Directories: the new clusters must hold no stale entries.
        int rc = zero_range(ef, node, old_size, want * ef->cluster_size);
        if (rc != 0) return rc;
        node->valid_size = size;
    }
    exfat_update_mtime(node);
    return 0;
}

ssize_t exfat_generic_pread(exfat* ef, exfat_node* node, void* buffer, size_t size, int64_t offset)
{
    if (offset < 0) return -1;
    if (size == 0 || uint64_t(offset) >= node->size) return 0;
    uint64_t count = std::min<uint64_t>(size, node->size - uint64_t(offset));
    uint64_t end = uint64_t(offset) + count;
    uint64_t data_end = std::min(end, node->valid_size);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (uint64_t(offset) < data_end) {
        int rc = for_each_run(ef, node, uint64_t(offset), data_end - uint64_t(offset),
                              [&](int64_t dev, uint64_t at, uint64_t len) {
                                  return exfat_pread(ef->dev.get(), out + at, size_t(len), dev) == ssize_t(len);
                              });
        if (rc != 0) {
            exfat_error("failed to read data of a file");
            return -1;
        }
    }
    uint64_t zero_from = std::max<uint64_t>(uint64_t(offset), data_end);
    if (zero_from < end) memset(out + (zero_from - uint64_t(offset)), 0, size_t(end - zero_from));
    exfat_update_atime(ef, node);
    return ssize_t(count);
}

ssize_t exfat_generic_pwrite(exfat* ef, exfat_node* node, const void* buffer, size_t size, int64_t offset)
{
    if (offset < 0) return -EXFAT_EINVAL;
    if (ef->ro) return -EXFAT_EROFS;
    // Growing is where a full volume shows: its error is the write's.
    if (uint64_t(offset) > node->size) {
        int rc = exfat_truncate(ef, node, uint64_t(offset), false);
        if (rc != 0) return rc;
    }
    if (uint64_t(offset) + size > node->size) {
        int rc = exfat_truncate(ef, node, uint64_t(offset) + size, false);
        if (rc != 0) return rc;
    }
    if (size == 0) return 0;
    if (uint64_t(offset) > node->valid_size) {
        if (zero_range(ef, node, node->valid_size, uint64_t(offset)) != 0) return -EXFAT_EIO;
        node->valid_size = uint64_t(offset);
    }
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    int rc = for_each_run(ef, node, uint64_t(offset), size, [&](int64_t dev, uint64_t at, uint64_t len) {
        return exfat_pwrite_data(ef->dev.get(), in + at, size_t(len), dev) == ssize_t(len);
    });
    if (rc != 0) {
        exfat_error("failed to write data of a file");
        return -EXFAT_EIO;
    }
    node->valid_size = std::max<uint64_t>(node->valid_size, uint64_t(offset) + size);
    exfat_update_mtime(node);
    return ssize_t(size);
}

namespace {
int flush_nodes(exfat* ef, exfat_node* node)
{
    for (exfat_node* c = node->child; c; c = c->next) {
        int rc = flush_nodes(ef, c);
        if (rc != 0) return rc;
    }
    // Access times wait for a flush of the whole volume.
    if (node->flags & EXFAT_ATTRIB_ATIME) node->flags |= EXFAT_ATTRIB_DIRTY;
    return exfat_flush_node(ef, node);
}
}  // namespace

int exfat_flush(exfat* ef)
{
    if (ef->ro) return 0;
    int rc = ef->root ? flush_nodes(ef, ef->root) : 0;
    if (rc != 0) return rc;
    return exfat_flush_bitmap(ef);
}
