// The up-case table: read as stored (runs of identity mappings marked by 0xFFFF and
// their length), checked against its checksum, expanded to one entry per UTF-16 unit.
#include "ExFatEngine.h"

namespace {
// Room for 0x10000 units of two bytes, what a table stored without any runs would need.
constexpr uint64_t kMaxUpcaseBytes = 0x20000;
}

int exfat_load_upcase(exfat* ef, uint32_t start_cluster, uint64_t size, uint32_t checksum)
{
    if (!exfat_cluster_valid(ef, start_cluster)) {
        exfat_error("invalid cluster 0x%x in upcase table", start_cluster);
        return -EXFAT_EIO;
    }
    if (size == 0 || size > kMaxUpcaseBytes || size % 2 != 0) {
        exfat_error("bad upcase table size (%llu bytes)", (unsigned long long)size);
        return -EXFAT_EIO;
    }
    // Rounds up: 5000 bytes on 4096-byte clusters take 2 clusters, and the loop below reads 904
    // bytes from the second.
    uint64_t nclusters = (size + ef->cluster_size - 1) / ef->cluster_size;
    std::vector<uint32_t> clusters;
    if (exfat_chain_clusters(ef, start_cluster, false, nclusters, false, &clusters) != 0) {
        exfat_error("broken cluster chain of the upcase table");
        return -EXFAT_EIO;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(size));
    for (uint64_t i = 0; i < nclusters; i++) {
        uint64_t at = i * ef->cluster_size;
        size_t len = size_t(std::min<uint64_t>(ef->cluster_size, size - at));
        if (exfat_pread(ef->dev.get(), raw.data() + at, len, exfat_c2o(ef, clusters[i])) != ssize_t(len)) {
            exfat_error("failed to read upper case table");
            return -EXFAT_EIO;
        }
    }
    // The checksum covers the bytes as stored, so it is taken before the runs are expanded.
    uint32_t sum = exfat_upcase_checksum(raw.data(), raw.size(), 0);
    if (sum != checksum) {
        exfat_error("invalid upcase table checksum 0x%x (expected 0x%x)", sum, checksum);
        return -EXFAT_EIO;
    }
    std::vector<uint16_t> table(0x10000);
    // Starting from the identity mapping lets the loop below merely step over runs, and covers the
    // characters after the end of a short table.
    for (uint32_t c = 0; c < table.size(); c++) table[c] = uint16_t(c);
    LeView v(raw.data(), raw.size());
    size_t units = raw.size() / 2;
    uint32_t index = 0;
    // The units 0xFFFF, 0x0061, 0x0041 move index to 0x61 and then store 0x41 there, so "a" maps
    // to "A". A run may carry index past the table, which ends the loop before another store.
    for (size_t i = 0; i < units && index < table.size(); i++) {
        uint16_t value = v.u16(i * 2);
        if (value == 0xFFFF && i + 1 < units) {
            index += v.u16(++i * 2);  // a run of characters that map to themselves
            continue;
        }
        table[index++] = value;
    }
    // Replaced only once all checks have passed, so a failed load leaves the previous table in
    // place.
    ef->upcase = std::move(table);
    return 0;
}
