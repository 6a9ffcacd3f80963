// LZNT1 compression and decompression speed in MB/s (of uncompressed bytes) on a mixed corpus:
// text, structured binary, zeros and random bytes, worked in 64 KiB units as NTFS stores them.
//   lznt1_bench [--mib N] [--repeat R]
// N MiB of each kind (default 4), R timed passes per kind (default 5); medians are printed.
// Every pass checks that the data round-trips.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Compress/lznt1.h"

namespace {

constexpr unsigned int kUnit = 64 * 1024;  // 16 clusters of 4 KiB: the usual compression unit
// Nominal speeds of known good implementations, for the ratios.
constexpr double kReferenceCompress = 37.0;
constexpr double kReferenceDecompress = 540.0;

// A xorshift generator. The state must start nonzero, since zero would shift and xor to zero
// forever. The fixed seeds below give the same corpora on every run, so results can be compared.
struct Rng {
    unsigned long long state;
    unsigned int Next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Hands out the upper 32 bits of the 64-bit state.
        return static_cast<unsigned int>(state >> 32);
    }
};

std::vector<unsigned char> MakeText(size_t size)
{
    static const char* words[] = {"the",    "volume", "file",   "record", "cluster", "index",  "of",
                                  "and",    "a",      "to",     "in",     "is",      "data",   "stream",
                                  "attribute", "name", "directory", "run", "that",  "for",    "with",
                                  "mount",  "sector", "bitmap", "entry",  "reads",   "writes", "table"};
    Rng rng{0x9E3779B97F4A7C15ull};
    std::vector<unsigned char> out;
    // The last word may pass the end: at most 9 letters, a full stop and a separator after size -
    // 1 bytes. The 32 spare bytes cover that without reallocation.
    out.reserve(size + 32);
    int inLine = 0;
    while (out.size() < size) {
        const char* w = words[rng.Next() % (sizeof words / sizeof *words)];
        out.insert(out.end(), w, w + std::strlen(w));
        inLine += static_cast<int>(std::strlen(w)) + 1;
        if (rng.Next() % 11 == 0) {
            out.push_back('.');
        }
        // Breaks the line once the words and their separators pass 70 characters; full stops are
        // not counted.
        if (inLine > 70) {
            out.push_back('\n');
            inLine = 0;
        } else {
            out.push_back(' ');
        }
    }
    // Cuts the overshoot, possibly in the middle of a word, so the corpus has exactly the size
    // asked for.
    out.resize(size);
    return out;
}

// Records of small integers, offsets and flags, like tables in executables and databases.
std::vector<unsigned char> MakeBinary(size_t size)
{
    Rng rng{0x243F6A8885A308D3ull};
    std::vector<unsigned char> out(size);
    unsigned int counter = 0x1000;
    for (size_t at = 0; at + 16 <= size; at += 16) {
        // One 16-byte record. The first has counter 4096, so its last field is 4096 * 3 + 7 =
        // 12295. The counter climbs by 1 to 4 per record, so neighbouring records share most of
        // their high bytes.
        unsigned int fields[4] = {counter, rng.Next() % 256, 0x80000000u | (rng.Next() % 8), counter * 3 + 7};
        counter += 1 + rng.Next() % 4;
        std::memcpy(&out[at], fields, 16);
    }
    return out;
}

// Fills the buffer four bytes at a time with generator output, which leaves the compressor next to
// nothing to match.
std::vector<unsigned char> MakeRandom(size_t size)
{
    Rng rng{0xB7E151628AED2A6Bull};
    std::vector<unsigned char> out(size);
    for (size_t at = 0; at + 4 <= size; at += 4) {
        unsigned int v = rng.Next();
        std::memcpy(&out[at], &v, 4);
    }
    return out;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; main
// ensures this by refusing a repeat count below 1. Five values give v[2], four give the mean of
// v[1] and v[2].
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Unit i lies at offsets[i] and is sizes[i] long, with the units back to back. The caller sizes
// bytes beforehand to the worst case, so its size() is not the packed length.
struct Packed {
    std::vector<unsigned char> bytes;
    std::vector<unsigned int> offsets, sizes;
};

// One pass of compression over the whole input in units; false on an unexpected result.
bool CompressAll(const std::vector<unsigned char>& in, Packed& out, std::vector<unsigned char>& workspace)
{
    // The same Packed serves every pass; entries left from the last one would make DecompressAll
    // run past the end of its output.
    out.offsets.clear();
    out.sizes.clear();
    size_t used = 0;
    for (size_t at = 0; at < in.size(); at += kUnit) {
        unsigned int len = static_cast<unsigned int>(std::min<size_t>(kUnit, in.size() - at));
        // Allows for data that does not shrink: the input, two bytes for each chunk and a small
        // reserve. With 4096-byte chunks a full unit gets 65536 + 17 * 2 + 16 = 65586 bytes.
        unsigned int room = len + (len / LZNT1_CHUNK_SIZE + 1) * 2 + 16;
        unsigned int got = 0;
        unsigned int status = RtlCompressBufferLZNT1(COMPRESSION_ENGINE_STANDARD, &in[at], len, &out.bytes[used],
                                                     room, &got, workspace.data());
        // Both 0 and 279 are accepted as success.
        if ((status != 0 && status != 279) || got > room) {
            std::fprintf(stderr, "compress failed at offset %zu: status %u\n", at, status);
            return false;
        }
        out.offsets.push_back(static_cast<unsigned int>(used));
        out.sizes.push_back(got);
        // Advances by the bytes produced, not by room, so the next unit starts right behind this
        // one.
        used += got;
    }
    return true;
}

// Unit i is unpacked to i * kUnit, whatever its packed size. The total must be the size that was
// compressed, since the length of the last unit is worked out from it.
bool DecompressAll(const Packed& in, std::vector<unsigned char>& out, size_t total)
{
    size_t at = 0;
    for (size_t i = 0; i < in.offsets.size(); ++i, at += kUnit) {
        unsigned int len = static_cast<unsigned int>(std::min<size_t>(kUnit, total - at));
        unsigned int got = 0;
        unsigned int status = RtlDecompressBufferLZNT1(&out[at], len, &in.bytes[in.offsets[i]], in.sizes[i], &got);
        if (status != 0) {
            std::fprintf(stderr, "decompress failed at unit %zu: status %u\n", i, status);
            return false;
        }
        // A unit of all zeros may stop early; the rest of the unit is zero.
        if (got < len)
            std::memset(&out[at + got], 0, len - got);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mib = 4;
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        // A flag given last, without a value, fails this test and ends in the usage message.
        if (!std::strcmp(argv[i], "--mib") && i + 1 < argc)
            mib = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc)
            repeat = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--mib N] [--repeat R]\n", argv[0]);
            return 2;
        }
    }
    // Text that is no number parses as 0 and is refused here too.
    if (mib == 0 || repeat <= 0)
        return 2;
    size_t size = mib << 20;

    struct Kind {
        const char* name;
        std::vector<unsigned char> data;
    };
    std::vector<Kind> kinds;
    kinds.push_back({"text", MakeText(size)});
    kinds.push_back({"binary", MakeBinary(size)});
    kinds.push_back({"zeros", std::vector<unsigned char>(size, 0)});
    kinds.push_back({"random", MakeRandom(size)});

    unsigned int workspaceSize = 0, fragment = 0;
    if (RtlCompressWorkSpaceSizeLZNT1(COMPRESSION_ENGINE_STANDARD, &workspaceSize, &fragment) != 0)
        return 1;
    // One scratch area serves every compression call and is allocated before any timing starts.
    std::vector<unsigned char> workspace(workspaceSize);

    std::printf("LZNT1, %zu MiB of each kind, %d passes, 64 KiB units, median MB/s (1 MB = 10^6 bytes)\n", mib,
                repeat);
    std::printf("%-8s %8s %14s %16s\n", "corpus", "ratio", "compress MB/s", "decompress MB/s");

    using Clock = std::chrono::steady_clock;
    // Seconds per pass, summed over the kinds, for the mixed row.
    std::vector<double> mixC(repeat, 0), mixD(repeat, 0);
    bool ok = true;
    for (Kind& kind : kinds) {
        Packed packed;
        // Must hold every unit's room at once. For 4 MiB that is 4457472 bytes, while 64 units of
        // 65586 need 4197504.
        packed.bytes.resize(size + size / 16 + 1024);
        std::vector<unsigned char> back(size);
        std::vector<double> c, d;
        for (int pass = 0; pass < repeat; ++pass) {
            auto t0 = Clock::now();
            // The call stands before && so that it still runs after an earlier failure, while ok
            // stays false once it has been cleared.
            ok = CompressAll(kind.data, packed, workspace) && ok;
            auto t1 = Clock::now();
            // Wipes the previous pass's output, which would otherwise hide a decompressor that
            // wrote too little. It sits between t1 and t2, so neither timing includes it.
            std::fill(back.begin(), back.end(), 0xCC);
            auto t2 = Clock::now();
            ok = DecompressAll(packed, back, size) && ok;
            auto t3 = Clock::now();
            if (back != kind.data) {
                std::fprintf(stderr, "%s: round trip differs\n", kind.name);
                ok = false;
            }
            double cs = std::chrono::duration<double>(t1 - t0).count();
            double ds = std::chrono::duration<double>(t3 - t2).count();
            // Rates count uncompressed bytes in both directions: 4 MiB in 0.1 s is 41.9 MB/s.
            c.push_back(size / cs / 1e6);
            d.push_back(size / ds / 1e6);
            mixC[pass] += cs;
            mixD[pass] += ds;
        }
        // The sizes are those of the last pass. The ratio printed is packed size over original, so
        // smaller means better compression.
        size_t packedBytes = 0;
        for (unsigned int s : packed.sizes)
            packedBytes += s;
        std::printf("%-8s %7.1f%% %14.1f %16.1f\n", kind.name, 100.0 * packedBytes / size, Median(c), Median(d));
    }
    std::vector<double> mc, md;
    for (int pass = 0; pass < repeat; ++pass) {
        // Total bytes over total time, not a mean of the four rates, so slow kinds weigh more.
        // Four kinds of 4 MiB in 0.4 s give 41.9 MB/s.
        mc.push_back(kinds.size() * size / mixC[pass] / 1e6);
        md.push_back(kinds.size() * size / mixD[pass] / 1e6);
    }
    double c = Median(mc), d = Median(md);
    std::printf("%-8s %8s %14.1f %16.1f\n", "mixed", "", c, d);
    std::printf("vs nominal %.0f / %.0f MB/s of known good implementations: compress x%.2f, decompress x%.2f\n",
                kReferenceCompress, kReferenceDecompress, c / kReferenceCompress, d / kReferenceDecompress);
    // The figures are printed even after a failure; the exit code 1 tells a calling script.
    if (!ok) {
        std::printf("FAILED: see messages above\n");
        return 1;
    }
    return 0;
}
