// The allocation bitmap: held in memory, one bit per heap cluster; changed bytes are
// remembered so that a flush writes only them.
#include <algorithm>
#include <cstring>

#include "ExFatEngine.h"

namespace {
void mark_dirty(exfat* ef, uint32_t bit)
{
    uint64_t byte = bit / 8;
    if (!ef->cmap.dirty) {
        ef->cmap.dirty = true;
        ef->cmap.dirty_lo = byte;
        ef->cmap.dirty_hi = byte + 1;
    } else {
        ef->cmap.dirty_lo = std::min(ef->cmap.dirty_lo, byte);
        ef->cmap.dirty_hi = std::max(ef->cmap.dirty_hi, byte + 1);
    }
}

// First clear bit in [start, end), set; end when none.
uint32_t find_bit_and_set(exfat* ef, uint32_t start, uint32_t end)
{
    uint32_t bit = start;
    while (bit < end) {
        uint64_t word = ef->cmap.chunk[bit / 64];
        if (bit % 64 == 0 && word == ~uint64_t(0)) {
            bit += 64;
            continue;
        }
        if (!((word >> (bit % 64)) & 1)) {
            ef->cmap.chunk[bit / 64] |= uint64_t(1) << (bit % 64);
            mark_dirty(ef, bit);
            return bit;
        }
        bit++;
    }
    return end;
}
}  // namespace

int exfat_load_bitmap(exfat* ef, uint32_t start_cluster, uint64_t size)
{
    if (!exfat_cluster_valid(ef, start_cluster)) {
        exfat_error("invalid cluster 0x%x in clusters bitmap", start_cluster);
        return -EXFAT_EIO;
    }
    uint64_t bytes = (uint64_t(ef->cluster_count) + 7) / 8;
    if (size < bytes) {
        exfat_error("invalid clusters bitmap size: %llu (expected at least %llu)", (unsigned long long)size,
                    (unsigned long long)bytes);
        return -EXFAT_EIO;
    }
    uint64_t nclusters = (bytes + ef->cluster_size - 1) / ef->cluster_size;
    std::vector<uint32_t> clusters;
    if (exfat_chain_clusters(ef, start_cluster, false, nclusters, false, &clusters) != 0) {
        exfat_error("broken cluster chain of the clusters bitmap");
        return -EXFAT_EIO;
    }
    std::vector<uint64_t> chunk((uint64_t(ef->cluster_count) + 63) / 64, 0);
    std::vector<uint8_t> raw(chunk.size() * 8, 0);
    for (uint64_t i = 0; i < nclusters; i++) {
        uint64_t at = i * ef->cluster_size;
        size_t len = size_t(std::min<uint64_t>(ef->cluster_size, bytes - at));
        if (exfat_pread(ef->dev.get(), raw.data() + at, len, exfat_c2o(ef, clusters[i])) != ssize_t(len)) {
            exfat_error("failed to read clusters bitmap");
            return -EXFAT_EIO;
        }
    }
    for (size_t w = 0; w < chunk.size(); w++) chunk[w] = LeView(raw.data(), raw.size()).u64(w * 8);
    ef->cmap.start_cluster = start_cluster;
    ef->cmap.size = ef->cluster_count;
    ef->cmap.clusters = std::move(clusters);
    ef->cmap.bytes = bytes;
    ef->cmap.chunk = std::move(chunk);
    ef->cmap.dirty = false;
    return 0;
}

uint32_t allocate_cluster(exfat* ef, uint32_t hint)
{
    uint32_t n = ef->cmap.size;
    uint32_t start = (hint >= 2 && hint - 2 < n) ? hint - 2 : 0;
    uint32_t bit = find_bit_and_set(ef, start, n);
    if (bit == n) {
        bit = find_bit_and_set(ef, 0, start);
        if (bit == start) {
            exfat_error("no free space left");
            return EXFAT_CLUSTER_END;
        }
    }
    return bit + 2;
}

uint32_t exfat_find_free_run(const exfat* ef, uint32_t count, uint32_t hint)
{
    const uint32_t n = ef->cmap.size;
    if (count == 0 || count > n) return EXFAT_CLUSTER_END;
    const uint32_t start = (hint >= 2 && hint - 2 < n) ? hint - 2 : 0;
    auto used = [&](uint32_t bit) { return (ef->cmap.chunk[bit / 64] >> (bit % 64)) & 1; };
    // From the hint to the end, then from the start; a run never wraps around the end.
    for (int pass = 0; pass < 2; pass++) {
        uint32_t from = pass == 0 ? start : 0, to = pass == 0 ? n : std::min(n, start + count - 1);
        uint32_t run = 0;
        for (uint32_t bit = from; bit < to; bit++) {
            if (used(bit)) {
                run = 0;
                continue;
            }
            if (++run == count) return bit - count + 1 + 2;
        }
    }
    return EXFAT_CLUSTER_END;
}

int free_cluster(exfat* ef, uint32_t cluster)
{
    if (!exfat_cluster_valid(ef, cluster) || cluster - 2 >= ef->cmap.size) return -EXFAT_EIO;
    uint32_t bit = cluster - 2;
    ef->cmap.chunk[bit / 64] &= ~(uint64_t(1) << (bit % 64));
    mark_dirty(ef, bit);
    return 0;
}

uint32_t exfat_count_used_clusters(const exfat* ef)
{
    uint32_t used = 0;
    for (uint32_t w = 0; w < ef->cmap.chunk.size(); w++) {
        uint64_t word = ef->cmap.chunk[w];
        if (uint64_t(w + 1) * 64 > ef->cmap.size) {
            uint32_t bits = ef->cmap.size - w * 64;
            word &= bits >= 64 ? ~uint64_t(0) : ((uint64_t(1) << bits) - 1);
        }
        used += uint32_t(__builtin_popcountll(word));
    }
    return used;
}

uint32_t exfat_count_free_clusters(const exfat* ef) { return ef->cmap.size - exfat_count_used_clusters(ef); }

int exfat_flush_bitmap(exfat* ef)
{
    if (!ef->cmap.dirty) return 0;
    uint64_t lo = ef->cmap.dirty_lo, hi = std::min(ef->cmap.dirty_hi, ef->cmap.bytes);
    std::vector<uint8_t> raw(ef->cmap.chunk.size() * 8);
    LeWriter w(raw.data(), raw.size());
    for (size_t i = lo / 8; i < ef->cmap.chunk.size() && i * 8 < hi; i++) w.u64(i * 8, ef->cmap.chunk[i]);
    uint64_t at = lo;
    while (at < hi) {
        uint64_t index = at / ef->cluster_size;
        uint64_t in = at % ef->cluster_size;
        uint64_t len = std::min<uint64_t>(ef->cluster_size - in, hi - at);
        if (index >= ef->cmap.clusters.size() ||
            exfat_pwrite(ef->dev.get(), raw.data() + at, size_t(len), exfat_c2o(ef, ef->cmap.clusters[index]) + int64_t(in)) !=
                ssize_t(len)) {
            exfat_error("failed to write clusters bitmap");
            return -EXFAT_EIO;
        }
        at += len;
    }
    ef->cmap.dirty = false;
    return 0;
}
