#include "Compress/lznt1.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "Common/Errors.h"

namespace {

// A copy token splits its 16 bits between displacement and length by how many bytes of the
// chunk precede it: step s allows displacements up to 16 << s and lengths up to 4098 >> s.
constexpr unsigned int FormatMaxDisplacement[9] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
constexpr unsigned int FormatMaxLength[9] = {4098, 2050, 1026, 514, 258, 130, 66, 34, 18};

constexpr unsigned short CHUNK_SIGNATURE = 0x3000;
constexpr unsigned short CHUNK_COMPRESSED = 0x8000;
constexpr unsigned short CHUNK_SIZE_MASK = 0x0FFF;

// Standard-engine workspace: four 64-bit fields, then 4,096 buckets of two positions.
// Positions are offsets from the start of the caller's input buffer.
constexpr size_t WS_CHUNK_START = 0;
constexpr size_t WS_CHUNK_END = 8;
constexpr size_t WS_MAX_LENGTH = 16;
constexpr size_t WS_MATCH_POSITION = 24;
constexpr size_t WS_BUCKETS = 32;
constexpr size_t WS_BUCKET_COUNT = 4096;
static_assert(WS_BUCKETS + WS_BUCKET_COUNT * 16 == _LZNT1_STANDARD_WORKSPACE);
static_assert(WS_MATCH_POSITION + 8 == _LZNT1_MAXIMUM_WORKSPACE);

// The workspace is caller memory of no guaranteed alignment.
inline uint64_t LoadWs(const unsigned char* ws, size_t offset) {
    uint64_t v;
    std::memcpy(&v, ws + offset, sizeof v);
    return v;
}
inline void StoreWs(unsigned char* ws, size_t offset, uint64_t v) { std::memcpy(ws + offset, &v, sizeof v); }

inline unsigned short Load16(const unsigned char* p) {
    return static_cast<unsigned short>(p[0] | (p[1] << 8));
}
inline void Store16(unsigned char* p, unsigned short v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Length of the common prefix of a and b, at most `limit` bytes.
inline size_t MatchLength(const unsigned char* a, const unsigned char* b, size_t limit) {
    size_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (uint64_t d = x ^ y)
            return n + (std::countr_zero(d) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

// Step for a token preceded by `produced` (1..4096) bytes of its chunk.
inline unsigned int StepFor(size_t produced) {
    unsigned int width = static_cast<unsigned int>(std::bit_width(produced - 1));
    return width > 4 ? width - 4 : 0;
}

// Finders answer the match length (0 for none) and leave the match position in the workspace.
// The workspace fields give the chunk [start, end) and the longest match allowed.
size_t LZNT1FindMatchStandard(const unsigned char* base, size_t pos, unsigned char* ws) {
    const size_t chunkStart = LoadWs(ws, WS_CHUNK_START);
    const size_t chunkEnd = LoadWs(ws, WS_CHUNK_END);
    const size_t maxLength = std::min<size_t>(LoadWs(ws, WS_MAX_LENGTH), chunkEnd - pos);
    const unsigned char* p = base + pos;
    uint32_t h = ((((uint32_t{p[0]} << 4) ^ p[1]) << 4) ^ p[2]) * 40543u;
    const size_t slot = WS_BUCKETS + ((h & 0xFFF0u) >> 4) * 16;
    const uint64_t recent = LoadWs(ws, slot);
    const uint64_t older = LoadWs(ws, slot + 8);
    StoreWs(ws, slot, pos);
    StoreWs(ws, slot + 8, recent);

    // Buckets survive between calls and chunks, so every candidate is checked before use.
    size_t best = 0, bestPos = 0;
    for (uint64_t cand : {recent, older}) {
        if (cand < chunkStart || cand >= pos)
            continue;
        const unsigned char* c = base + cand;
        if (c[0] != p[0] || c[1] != p[1] || c[2] != p[2])
            continue;
        size_t len = 3 + MatchLength(c + 3, p + 3, maxLength - 3);
        if (len > best) {
            best = len;
            bestPos = cand;
        }
    }
    StoreWs(ws, WS_MATCH_POSITION, bestPos);
    return best;
}

size_t LZNT1FindMatchMaximum(const unsigned char* base, size_t pos, unsigned char* ws) {
    const size_t chunkStart = LoadWs(ws, WS_CHUNK_START);
    const size_t chunkEnd = LoadWs(ws, WS_CHUNK_END);
    const size_t maxLength = std::min<size_t>(LoadWs(ws, WS_MAX_LENGTH), chunkEnd - pos);
    size_t best = 0, bestPos = 0;
    for (size_t cand = chunkStart; cand < pos; ++cand) {
        size_t len = MatchLength(base + cand, base + pos, maxLength);
        if (len >= best) {
            best = len;
            bestPos = cand;
        }
    }
    StoreWs(ws, WS_MATCH_POSITION, bestPos);
    return best >= 3 ? best : 0;
}

// Stores the chunk raw. A full chunk always takes 4,098 bytes (so the 122 rule does not depend
// on how compressible the chunk was); a shorter last chunk takes its own length plus the header.
unsigned int StoreRawChunk(const unsigned char* in, size_t length, unsigned char* out, size_t outLeft,
                           size_t* chunkBytes) {
    if (outLeft < LZNT1_MAX_CHUNK_BYTES && (length == LZNT1_CHUNK_SIZE || outLeft < length + 2))
        return ERROR_INSUFFICIENT_BUFFER;
    Store16(out, static_cast<unsigned short>(CHUNK_SIGNATURE | (length - 1)));
    std::memcpy(out + 2, in, length);
    *chunkBytes = length + 2;
    return ERROR_SUCCESS;
}

// Greedy one-pass compression of base[start, start+length) into out; answers 0, 279 (all zeros)
// or 122, with the bytes written in *chunkBytes.
template <size_t (*find)(const unsigned char*, size_t, unsigned char*)>
unsigned int LZNT1CompressChunk(const unsigned char* base, size_t start, size_t length, unsigned char* out,
                                size_t outLeft, size_t* chunkBytes, unsigned char* ws) {
    const size_t limit = std::min<size_t>(LZNT1_MAX_CHUNK_BYTES, outLeft);
    StoreWs(ws, WS_CHUNK_START, start);
    StoreWs(ws, WS_CHUNK_END, start + length);

    if (limit < 3)
        return StoreRawChunk(base + start, length, out, outLeft, chunkBytes);
    size_t op = 3;
    size_t flagPos = 2;
    unsigned int flags = 0, items = 0;
    unsigned int step = 0;
    bool allZero = true;
    size_t i = 0;
    while (i < length) {
        while (step < 8 && FormatMaxDisplacement[step] < i)
            ++step;
        size_t matchLen = 0;
        if (length - i >= 3) {
            StoreWs(ws, WS_MAX_LENGTH, FormatMaxLength[step]);
            matchLen = find(base, start + i, ws);
        }
        if (matchLen >= 3) {
            if (op + 2 > limit)
                return StoreRawChunk(base + start, length, out, outLeft, chunkBytes);
            size_t disp = start + i - LoadWs(ws, WS_MATCH_POSITION);
            unsigned int token = static_cast<unsigned int>(((disp - 1) << (12 - step)) | (matchLen - 3));
            Store16(out + op, static_cast<unsigned short>(token));
            op += 2;
            flags |= 1u << items;
            i += matchLen;
        } else {
            if (op + 1 > limit)
                return StoreRawChunk(base + start, length, out, outLeft, chunkBytes);
            unsigned char b = base[start + i];
            allZero &= b == 0;
            out[op++] = b;
            ++i;
        }
        if (++items == 8) {
            out[flagPos] = static_cast<unsigned char>(flags);
            flags = items = 0;
            // The next flag byte's place is taken only when another item follows.
            if (i < length) {
                if (op + 1 > limit)
                    return StoreRawChunk(base + start, length, out, outLeft, chunkBytes);
                flagPos = op++;
            }
        }
    }
    if (items != 0)
        out[flagPos] = static_cast<unsigned char>(flags);
    Store16(out, static_cast<unsigned short>(CHUNK_SIGNATURE | CHUNK_COMPRESSED | (op - 3)));
    *chunkBytes = op;
    return allZero ? ERROR_ALL_ZERO_DATA : ERROR_SUCCESS;
}

// Decompresses one chunk's data [in, inEnd) to out, which may hold up to `room` bytes; a chunk
// never yields more than 4,096. Output cut short by the caller's buffer end is not an error.
unsigned int LZNT1DecompressChunk(unsigned char* out, size_t room, const unsigned char* in, const unsigned char* inEnd,
                                  size_t* produced) {
    const bool bufferLimited = room < LZNT1_CHUNK_SIZE;
    const size_t stop = std::min<size_t>(room, LZNT1_CHUNK_SIZE);
    size_t o = 0;
    *produced = 0;
    while (in < inEnd && o < stop) {
        unsigned int flags = *in++;
        // Fast path: eight literals at once.
        if (flags == 0 && inEnd - in >= 8 && stop - o >= 8) {
            std::memcpy(out + o, in, 8);
            in += 8;
            o += 8;
            continue;
        }
        for (unsigned int bit = 0; bit < 8; ++bit, flags >>= 1) {
            if (in >= inEnd)
                break;
            if (o >= stop) {
                if (bufferLimited)
                    break;
                return ERROR_BAD_COMPRESSION_BUFFER; // items past 4,096 bytes
            }
            if ((flags & 1) == 0) {
                out[o++] = *in++;
                continue;
            }
            if (inEnd - in < 2)
                return ERROR_BAD_COMPRESSION_BUFFER;
            unsigned int token = Load16(in);
            in += 2;
            if (o == 0)
                return ERROR_BAD_COMPRESSION_BUFFER;
            unsigned int step = StepFor(o);
            size_t disp = (token >> (12 - step)) + 1;
            size_t len = (token & (0x0FFFu >> step)) + 3;
            if (disp > o)
                return ERROR_BAD_COMPRESSION_BUFFER;
            if (len > stop - o) {
                if (!bufferLimited)
                    return ERROR_BAD_COMPRESSION_BUFFER;
                len = stop - o;
            }
            unsigned char* dst = out + o;
            const unsigned char* src = dst - disp;
            if (disp >= 8 && stop - o >= len + 8) {
                // Eight bytes at a time: each read lies at least 8 bytes back, so it is final.
                // The few bytes written past the copy stay inside the chunk's room and are
                // overwritten by what follows.
                for (size_t k = 0; k < len; k += 8)
                    std::memcpy(dst + k, src + k, 8);
            } else if (disp >= len) {
                std::memcpy(dst, src, len);
            } else if (disp == 1) {
                std::memset(dst, *src, len);
            } else {
                // Overlapping copy repeats the last `disp` bytes.
                for (size_t k = 0; k < len; ++k)
                    dst[k] = src[k];
            }
            o += len;
        }
    }
    *produced = o;
    return ERROR_SUCCESS;
}

} // namespace

unsigned int RtlCompressWorkSpaceSizeLZNT1(unsigned short engine, unsigned int* workspaceSize,
                                           unsigned int* fragmentWorkspaceSize) {
    if (engine == COMPRESSION_ENGINE_STANDARD) {
        *workspaceSize = _LZNT1_STANDARD_WORKSPACE;
    } else if (engine == COMPRESSION_ENGINE_MAXIMUM) {
        *workspaceSize = _LZNT1_MAXIMUM_WORKSPACE;
    } else {
        return ERROR_NOT_SUPPORTED;
    }
    *fragmentWorkspaceSize = _LZNT1_FRAGMENT_WORKSPACE;
    return ERROR_SUCCESS;
}

unsigned int RtlCompressBufferLZNT1(unsigned short engine, const unsigned char* uncompressed,
                                    unsigned int uncompressedSize, unsigned char* compressed,
                                    unsigned int compressedSize, unsigned int* finalCompressedSize,
                                    void* workspace) {
    if (engine != COMPRESSION_ENGINE_STANDARD && engine != COMPRESSION_ENGINE_MAXIMUM)
        return ERROR_NOT_SUPPORTED;
    *finalCompressedSize = 0;
    if (uncompressedSize == 0)
        return ERROR_ALL_ZERO_DATA;
    auto* ws = static_cast<unsigned char*>(workspace);
    size_t op = 0;
    bool allZero = true;
    for (size_t start = 0; start < uncompressedSize; start += LZNT1_CHUNK_SIZE) {
        size_t length = std::min<size_t>(LZNT1_CHUNK_SIZE, uncompressedSize - start);
        size_t chunkBytes = 0;
        const auto chunk = engine == COMPRESSION_ENGINE_MAXIMUM ? LZNT1CompressChunk<LZNT1FindMatchMaximum>
                                                                : LZNT1CompressChunk<LZNT1FindMatchStandard>;
        unsigned int r = chunk(uncompressed, start, length, compressed + op, compressedSize - op, &chunkBytes, ws);
        if (r == ERROR_INSUFFICIENT_BUFFER)
            return r;
        allZero &= r == ERROR_ALL_ZERO_DATA;
        op += chunkBytes;
    }
    *finalCompressedSize = static_cast<unsigned int>(op);
    if (compressedSize - op >= 2)
        Store16(compressed + op, 0); // end mark, not counted
    return allZero ? ERROR_ALL_ZERO_DATA : ERROR_SUCCESS;
}

unsigned int RtlDecompressBufferLZNT1(unsigned char* uncompressed, unsigned int uncompressedSize,
                                      const unsigned char* compressed, unsigned int compressedSize,
                                      unsigned int* finalUncompressedSize) {
    *finalUncompressedSize = 0;
    const unsigned char* in = compressed;
    const unsigned char* const inEnd = compressed + compressedSize;
    unsigned char* out = uncompressed;
    unsigned char* const outEnd = uncompressed + uncompressedSize;
    unsigned char* lastEnd = out;

    if (compressedSize < 2)
        return ERROR_BAD_COMPRESSION_BUFFER;
    unsigned short header = Load16(in);
    if (header == 0)
        return ERROR_BAD_COMPRESSION_BUFFER;
    for (;;) {
        if ((header & 0x7000) != CHUNK_SIGNATURE)
            return ERROR_BAD_COMPRESSION_BUFFER;
        size_t dataLength = (header & CHUNK_SIZE_MASK) + 1u;
        const unsigned char* data = in + 2;
        if (dataLength > static_cast<size_t>(inEnd - data))
            return ERROR_BAD_COMPRESSION_BUFFER;
        unsigned char* chunkOut = out;
        size_t produced = 0;
        size_t room = outEnd - out;
        if (header & CHUNK_COMPRESSED) {
            unsigned int r = LZNT1DecompressChunk(out, room, data, data + dataLength, &produced);
            if (r != ERROR_SUCCESS)
                return r;
        } else {
            produced = std::min(dataLength, room);
            std::memcpy(out, data, produced);
        }
        out += produced;
        lastEnd = out;
        in = data + dataLength;
        if (out == outEnd || inEnd - in < 2)
            break;
        header = Load16(in);
        if (header == 0)
            break;
        if (produced < LZNT1_CHUNK_SIZE) {
            // A short chunk followed by another: the next one starts on the next 4,096-byte mark.
            size_t toBoundary = LZNT1_CHUNK_SIZE - produced;
            if (toBoundary >= static_cast<size_t>(outEnd - out)) {
                std::memset(out, 0, outEnd - out);
                break;
            }
            std::memset(out, 0, toBoundary);
            out = chunkOut + LZNT1_CHUNK_SIZE;
        }
    }
    *finalUncompressedSize = static_cast<unsigned int>(lastEnd - uncompressed);
    return ERROR_SUCCESS;
}
