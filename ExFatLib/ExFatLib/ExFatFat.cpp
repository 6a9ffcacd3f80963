// Cluster numbers, the FAT and chain walks. FAT blocks are cached; writes go through at once.
#include <algorithm>
#include <cstring>

#include "ExFatEngine.h"

namespace {
// One block holds 16,384 FAT entries of four bytes. The entry of cluster 20,000 starts at byte
// 80,000, so it is in block 1 at offset 14,464.
constexpr uint64_t kFatBlock = 64 * 1024;
constexpr size_t kFatCacheBlocks = 256;

// Answers the cached block, reading it first on a miss, or null past the FAT's end or on a failed
// read. The pointer belongs to the cache: a later call may clear it, so use it before asking
// again.
const std::vector<uint8_t>* fat_block(exfat* ef, uint64_t index)
{
    auto it = ef->fat_cache.find(index);
    if (it != ef->fat_cache.end()) return &it->second;
    uint64_t start = index * kFatBlock;
    // The FAT's last block may be shorter than the others.
    if (start >= ef->fat_bytes) return nullptr;
    size_t len = size_t(std::min<uint64_t>(kFatBlock, ef->fat_bytes - start));
    std::vector<uint8_t> block(len);
    if (exfat_pread(ef->dev.get(), block.data(), len, int64_t(ef->fat_offset + start)) != ssize_t(len)) return nullptr;
    if (ef->fat_cache.size() >= kFatCacheBlocks) ef->fat_cache.clear();
    return &ef->fat_cache.emplace(index, std::move(block)).first->second;
}
}  // namespace

bool exfat_cluster_valid(const exfat* ef, uint32_t cluster)
{
    return cluster >= 2 && uint64_t(cluster) < uint64_t(ef->cluster_count) + 2;
}

// The cluster must already be valid, since a number below 2 would wrap. With 512-byte sectors and
// 8 per cluster, cluster 5 lies 3 << 12 = 12,288 bytes into the heap.
int64_t exfat_c2o(const exfat* ef, uint32_t cluster)
{
    return int64_t(ef->heap_offset + (uint64_t(cluster - 2) << (ef->sector_bits + ef->spc_bits)));
}

int exfat_get_fat(exfat* ef, uint32_t cluster, uint32_t* value)
{
    if (!exfat_cluster_valid(ef, cluster)) return -EXFAT_EIO;
    uint64_t byte = uint64_t(cluster) * 4;
    const std::vector<uint8_t>* block = fat_block(ef, byte / kFatBlock);
    if (!block) return -EXFAT_EIO;
    LeView v(block->data(), block->size());
    *value = v.u32(size_t(byte % kFatBlock));
    // Fails when the FAT ends before this entry, though the cluster number is in range.
    return v.ok() ? 0 : -EXFAT_EIO;
}

bool exfat_set_fat(exfat* ef, uint32_t cluster, uint32_t value)
{
    if (!exfat_cluster_valid(ef, cluster)) return false;
    uint64_t byte = uint64_t(cluster) * 4;
    uint8_t raw[4];
    LeWriter(raw, 4).u32(0, value);
    if (exfat_pwrite(ef->dev.get(), raw, 4, int64_t(ef->fat_offset + byte)) != 4) {
        // What the device now holds is unknown, so the next lookup must read the block again.
        ef->fat_cache.erase(byte / kFatBlock);
        return false;
    }
    auto it = ef->fat_cache.find(byte / kFatBlock);
    if (it != ef->fat_cache.end() && byte % kFatBlock + 4 <= it->second.size())
        memcpy(it->second.data() + byte % kFatBlock, raw, 4);
    return true;
}

// A null node means the FAT is followed. For a contiguous node the answer is not checked and may
// lie one past the heap.
uint32_t exfat_next_cluster(exfat* ef, const exfat_node* node, uint32_t cluster)
{
    if (!exfat_cluster_valid(ef, cluster)) return EXFAT_CLUSTER_BAD;
    if (node && (node->flags & EXFAT_ATTRIB_CONTIGUOUS)) return cluster + 1;
    uint32_t next;
    if (exfat_get_fat(ef, cluster, &next) != 0) return EXFAT_CLUSTER_BAD;
    return next;
}

// Finds the cluster `count` links after the node's first. The node remembers the last position
// reached: from index 5, a count of 8 follows three links, while a count of 3 starts over. A count
// of 0 answers the start cluster unchecked.
uint32_t exfat_advance_cluster(exfat* ef, exfat_node* node, uint32_t count)
{
    if (node->fptr_index > count || node->fptr_index == 0 || !exfat_cluster_valid(ef, node->fptr_cluster)) {
        node->fptr_index = 0;
        node->fptr_cluster = node->start_cluster;
    }
    uint32_t index = node->fptr_index;
    uint32_t cluster = node->fptr_cluster;
    // A chain cannot be longer than the heap, which also ends a chain that loops.
    if (count > ef->cluster_count) return EXFAT_CLUSTER_BAD;
    while (index < count && exfat_cluster_valid(ef, cluster)) {
        uint32_t next = exfat_next_cluster(ef, node, cluster);
        if (!exfat_cluster_valid(ef, next)) return next == EXFAT_CLUSTER_END ? EXFAT_CLUSTER_END : EXFAT_CLUSTER_BAD;
        cluster = next;
        index++;
        node->fptr_index = index;
        node->fptr_cluster = cluster;
    }
    return index == count ? cluster : EXFAT_CLUSTER_BAD;
}

// With `to_end`, `count` is ignored and a nonempty chain must close with the end mark; a
// contiguous run never yields that mark, so it needs a count. After an error `out` keeps the
// clusters found so far.
int exfat_chain_clusters(exfat* ef, uint32_t first, bool contiguous, uint64_t count, bool to_end,
                         std::vector<uint32_t>* out)
{
    out->clear();
    uint32_t cluster = first;
    while (true) {
        // Tested before the cluster itself, so a count of 0 succeeds whatever `first` is, and the
        // link after the last wanted cluster is not judged.
        if (!to_end && out->size() == count) return 0;
        if (!exfat_cluster_valid(ef, cluster)) {
            if (to_end && cluster == EXFAT_CLUSTER_END && !out->empty()) return 0;
            return -EXFAT_EIO;
        }
        if (out->size() >= ef->cluster_count) return -EXFAT_EIO;  // loops back on itself
        out->push_back(cluster);
        if (contiguous) {
            cluster = cluster + 1;
        } else if (exfat_get_fat(ef, cluster, &cluster) != 0) {
            return -EXFAT_EIO;
        }
    }
}
