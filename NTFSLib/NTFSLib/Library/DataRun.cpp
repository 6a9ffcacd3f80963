/*
 * Reads and writes mapping pairs: a header byte whose low nibble gives the size of the length
 * field and whose high nibble gives that of the offset field, then both fields. GetRunSize does
 * the bounds and format checks, and the other readers step from pair to pair by its result.
 * Offsets are relative to the previous run that had one, so absolute LCNs come from adding them up
 * from the start of the extent.
 */
#include "Library/DataRun.h"

#include <algorithm>
#include <cstring>

#include "Common/Errors.h"
#include "Common/Fatal.h"

// upper_bound finds the first run starting after `vcn`, so the one before it is the sole
// candidate. It may still end too early, which gives -1 for a gap or a VCN past the end.
ptrdiff_t FindRun(const std::vector<DataRunItem>& runs, long long vcn)
{
    auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                               [](long long v, const DataRunItem& r) { return v < r.vcn; });
    if (it == runs.begin())
        return -1;
    --it;
    return vcn < it->vcn + it->length ? it - runs.begin() : -1;
}

namespace {
// Little-endian two's complement of `n` bytes (1..8).
long long ReadSigned(const unsigned char* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    // Copies the sign bit upwards: the single byte 0xF0 becomes -16. Eight bytes are left out
    // because a shift by 64 is undefined.
    if (n < 8 && (p[n - 1] & 0x80))
        v |= ~0ULL << (8 * n);
    return static_cast<long long>(v);
}

// Fewest bytes holding `v` with the right sign bit.
int SignedBytes(long long v)
{
    for (int n = 1; n < 8; ++n) {
        long long lo = -(1LL << (8 * n - 1)), hi = (1LL << (8 * n - 1)) - 1;
        if (v >= lo && v <= hi)
            return n;
    }
    return 8;
}

void WriteLe(char* out, long long v, int n)
{
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>(u >> (8 * i));
}
} // namespace

int CDataRun::GetRunSize(const char* pair, const char* end)
{
    if (pair >= end)
        return -1;
    unsigned char h = static_cast<unsigned char>(*pair);
    if (h == 0)
        return 0;
    int l = h & 0x0F, f = h >> 4;
    // A length field is required, while an offset field of 0 bytes is valid and marks a sparse
    // run.
    if (l == 0 || l > 8 || f > 8)
        return -1;
    if (end - pair < 1 + l + f)
        return -1;
    return 1 + l + f;
}

int CDataRun::GetRunData(const char* pair, const char* end, _LITEM_LIST* item, int* offsetBytes, int* lengthBytes)
{
    int size = GetRunSize(pair, end);
    if (size <= 0)
        return 0;
    auto* p = reinterpret_cast<const unsigned char*>(pair);
    int l = p[0] & 0x0F, f = p[0] >> 4;
    item->length = ReadSigned(p + 1, l);
    // Offset 0 is also what a sparse run yields, so callers tell the two apart by `offsetBytes`.
    item->offset = f ? ReadSigned(p + 1 + l, f) : 0;
    if (offsetBytes)
        *offsetBytes = f;
    if (lengthBytes)
        *lengthBytes = l;
    return size;
}

// `offset` is the distance from the previous LCN, and 0 writes a sparse run. Length 200 with
// offset -16 gives 12 C8 00 F0 and the zero, returning 5. `out` needs up to 14 bytes: header, 4
// for the length, 8 for the offset, terminator.
int CDataRun::GenerateRunData(long long* offset, int length, char* out)
{
    NTFS_ASSERT(!(length & 0x80000000));
    int l = SignedBytes(length);
    int f = *offset ? SignedBytes(*offset) : 0;
    out[0] = static_cast<char>((f << 4) | l);
    WriteLe(out + 1, length, l);
    if (f)
        WriteLe(out + 1 + l, *offset, f);
    out[1 + l + f] = 0;
    return 2 + l + f;
}

// The returned size leaves out the terminator, although the zero is still written behind the pair.
int CDataRun::GenerateSpareRunData(int length, char* out)
{
    long long zero = 0;
    return GenerateRunData(&zero, length, out) - 1;
}

// Gives `pairs` itself when there is no run, and stops at a malformed pair as it does at the
// terminator.
char* CDataRun::GetLastRunOffset(char* pairs, const char* end)
{
    char* last = pairs;
    for (char* p = pairs;;) {
        int n = GetRunSize(p, end);
        if (n <= 0)
            return last;
        last = p;
        p += n;
    }
}

// `lcn` belongs to the last run that had an offset, `length` to the last run of either kind: 10
// clusters at LCN 100 followed by 6 sparse ones give 100 and 6. The result is the last pair's
// size, 0 without runs.
int CDataRun::GetLastRunAbsoultData(const char* pairs, const char* end, long long* lcn, long long* length)
{
    long long cur = 0;
    int lastSize = 0;
    *lcn = 0;
    *length = 0;
    for (const char* p = pairs;;) {
        _LITEM_LIST item;
        int ob = 0;
        int n = GetRunData(p, end, &item, &ob, nullptr);
        if (n <= 0)
            return lastSize;
        if (ob) {
            cur += item.offset;
            *lcn = cur;
        }
        *length = item.length;
        lastSize = n;
        p += n;
    }
}

char* CDataRun::GetRunTail(CAttribute* attribute)
{
    const uint8_t* pairs;
    unsigned int size = attribute->GetMappingPairs(&pairs);
    if (!pairs)
        return nullptr;
    const char* p = reinterpret_cast<const char*>(pairs);
    const char* end = p + size;
    for (;;) {
        int n = GetRunSize(p, end);
        if (n == 0)
            return const_cast<char*>(p);
        if (n < 0)
            return nullptr;
        p += n;
    }
}

// On an error the runs decoded so far remain in `out`, so the caller must discard them. A list
// without a terminator also fails, because GetRunSize gives -1 at `end`.
unsigned int CDataRun::DecodeRuns(const uint8_t* pairs, size_t size, long long lowestVcn, long long highestVcn,
                                  std::vector<DataRunItem>& out)
{
    const char* p = reinterpret_cast<const char*>(pairs);
    const char* end = p + size;
    long long vcn = lowestVcn, lcn = 0;
    for (;;) {
        int n = GetRunSize(p, end);
        if (n == 0)
            break;
        if (n < 0)
            return ERROR_FILE_CORRUPT;
        _LITEM_LIST item;
        int ob = 0;
        GetRunData(p, end, &item, &ob, nullptr);
        if (item.length <= 0)
            return ERROR_FILE_CORRUPT;
        long long next;
        if (__builtin_add_overflow(vcn, item.length, &next) || next - 1 > highestVcn)
            return ERROR_FILE_CORRUPT;
        long long runLcn = -1;
        // A sparse run leaves `lcn` alone, so the next offset counts from the last run with
        // clusters.
        if (ob) {
            if (__builtin_add_overflow(lcn, item.offset, &lcn) || lcn < 0)
                return ERROR_FILE_CORRUPT;
            runLcn = lcn;
        }
        out.push_back({vcn, runLcn, item.length});
        vcn = next;
        p += n;
    }
    return vcn == highestVcn + 1 ? 0 : ERROR_FILE_CORRUPT;
}
