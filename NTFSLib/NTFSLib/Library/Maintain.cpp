// Run maintenance on non-resident attributes: appending runs and splitting
// an extent at a VCN.
#include <cstring>
#include <new>
#include <vector>

#include "Common/Fatal.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/Attribute.h"
#include "Library/DataRun.h"

namespace {
// A run with an absolute LCN, unlike the stored pairs, whose offsets are relative to the previous
// run that has clusters.
struct Pair {
    long long lcn;  // -1 sparse
    long long length;
};

// Encodes runs from absolute LCNs into mapping pairs with a terminator.
std::vector<char> Encode(const std::vector<Pair>& runs)
{
    std::vector<char> out;
    long long prev = 0;
    char buf[20];
    for (const Pair& r : runs) {
        // Sparse runs store no offset and leave prev alone. Runs at 100, sparse and 90 therefore
        // give the offsets 100, none and -10.
        long long offset = r.lcn < 0 ? 0 : r.lcn - prev;
        int n;
        if (r.lcn < 0) {
            n = CDataRun::GenerateSpareRunData(static_cast<int>(r.length), buf);
        } else {
            // GenerateRunData also counts a terminator byte, which is cut here because one
            // terminator follows the whole list.
            n = CDataRun::GenerateRunData(&offset, static_cast<int>(r.length), buf) - 1;
            prev = r.lcn;
        }
        out.insert(out.end(), buf, buf + n);
    }
    out.push_back(0);
    return out;
}
} // namespace

// Appends count clusters at lcn, either by lengthening the last pair or by writing a new pair over
// the terminator. The VCN range in the header is not changed here.
unsigned int CAttribute::AddRuns(long long lcn, int count, CAttribute** result)
{
    if (!m_uValid || IsResident())
        return ERROR_INTERNAL_ERROR;
    unsigned int mpo = u16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset));
    const char* pairs = reinterpret_cast<const char*>(m_pData + mpo);
    const char* end = reinterpret_cast<const char*>(m_pData + m_uLength);
    char* tail = CDataRun::GetRunTail(this);
    if (!tail)
        return ERROR_FILE_CORRUPT;
    // Find the last pair and the absolute LCN of the last run with clusters.
    long long lastLcn = 0, lastLength = 0, prevLcn = 0;
    const char* lastPair = nullptr;
    bool lastReal = false;
    long long cur = 0;
    // Offsets are summed to get absolute LCNs. A pair without offset bytes is sparse and moves
    // nothing; prevLcn keeps the position before the last real run, which is needed to encode that
    // run again.
    for (const char* p = pairs; p < tail;) {
        _LITEM_LIST item;
        int ob = 0;
        int n = CDataRun::GetRunData(p, end, &item, &ob, nullptr);
        if (n <= 0)
            return ERROR_FILE_CORRUPT;
        lastPair = p;
        lastLength = item.length;
        lastReal = ob != 0;
        if (ob) {
            prevLcn = cur;
            cur += item.offset;
        }
        p += n;
    }
    lastLcn = cur;
    char buf[20];
    unsigned int writeAt;
    int size;
    // Example: the last run is 8 clusters at 500, after one at 400. Adding 4 clusters at 508
    // rewrites the pair as offset 100, length 12. A sparse last pair is excluded because lastLcn
    // then belongs to an earlier run.
    if (lastPair && lastReal && lastLcn + lastLength == lcn) {
        long long ownOffset = lastLcn - prevLcn;
        size = CDataRun::GenerateRunData(&ownOffset, static_cast<int>(lastLength + count), buf);
        writeAt = static_cast<unsigned int>(reinterpret_cast<const uint8_t*>(lastPair) - m_pData);
    } else {
        // The offset counts from the last run with clusters, even if sparse runs follow it, and
        // may be negative: from 500 to 300 it is -200.
        long long offset = lcn - lastLcn;
        size = CDataRun::GenerateRunData(&offset, count, buf);
        writeAt = static_cast<unsigned int>(reinterpret_cast<uint8_t*>(tail) - m_pData);
    }
    // The size includes the terminator written by GenerateRunData. A write at 70 of 5 bytes needs
    // 75, rounded up to 80.
    unsigned int needed = RoundUp8(writeAt + static_cast<unsigned int>(size));
    if (needed > m_uLength) {
        // The resize may move the data, so writeAt is kept as an offset; pairs, end, tail and
        // lastPair must not be used after this call.
        unsigned int err = ChangeAttributeSize(static_cast<int>(needed), nullptr);
        if (err)
            return err;
    }
    std::memcpy(m_pData + writeAt, buf, static_cast<size_t>(size));
    SetDirty();
    if (result)
        *result = this;
    return 0;
}

// Cuts the extent in two: this attribute keeps the VCNs before the split and the returned new one,
// which passes to the caller, takes the rest. Nullptr means that decoding or allocation failed,
// and this attribute is then unchanged.
CAttribute* CAttribute::SplitFromVCN(long long relativeVcn, int compressedHeader)
{
    NTFS_ASSERT(m_uValid && !IsResident());
    long long lowest, highest;
    GetVCNRange(&lowest, &highest);
    // Together the two checks leave at least one cluster on each side: for VCNs 0 to 9,
    // relativeVcn may be 1 to 9.
    NTFS_ASSERT(relativeVcn >= 1);
    NTFS_ASSERT(highest - lowest >= relativeVcn);
    const uint8_t* pairs;
    unsigned int size = GetMappingPairs(&pairs);
    std::vector<DataRunItem> runs;
    if (CDataRun::DecodeRuns(pairs, size, lowest, highest, runs) != 0)
        return nullptr;
    long long splitVcn = lowest + relativeVcn;
    std::vector<Pair> head, tailRuns;
    for (const DataRunItem& r : runs) {
        if (r.vcn + r.length <= splitVcn) {
            head.push_back({r.lcn, r.length});
        } else if (r.vcn >= splitVcn) {
            // Sparse runs directly after a split sparse run merge with it.
            if (r.lcn < 0 && !tailRuns.empty() && tailRuns.back().lcn < 0 && tailRuns.size() == 1)
                tailRuns.back().length += r.length;
            else
                tailRuns.push_back({r.lcn, r.length});
        } else {
            // The run straddles the split. Ten clusters at LCN 1000 from VCN 0, split at VCN 4,
            // become 4 at 1000 and 6 at 1004; a sparse run stays sparse on both sides.
            long long k = splitVcn - r.vcn;
            head.push_back({r.lcn, k});
            tailRuns.push_back({r.lcn < 0 ? -1 : r.lcn + k, r.length - k});
        }
    }
    // Each half is encoded from a base of 0, so the first real run of the new part carries its
    // absolute LCN as its offset.
    std::vector<char> tailPairs = Encode(tailRuns), headPairs = Encode(head);
    int nameUnits = GetNameSize();
    // The extra zero unit terminates the copied name for the constructor.
    std::vector<unsigned short> name(static_cast<size_t>(nameUnits) + 1, 0);
    for (int i = 0; i < nameUnits; ++i)
        name[i] = GetLe16(m_pData + u16(offsetof(ATTRIB_HEADER, NameOffset)) + 2 * i);
    unsigned int header = u16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset));
    unsigned int length = RoundUp8(header + static_cast<unsigned int>(tailPairs.size()));
    // This length is an estimate from the source header, 8 bytes less when the first extent has
    // the longer compressed header. The new part's own pairs offset is checked below before the
    // copy.
    if (compressedHeader && lowest == 0 && length >= 8)
        length -= 8;
    NTFS_ASSERT(length <= 0x400 - 0x30);
    auto* part = new (std::nothrow) CAttribute(static_cast<int>(length), 0, nameUnits ? name.data() : nullptr);
    if (!part)
        return nullptr;
    part->put32(0, u32(offsetof(ATTRIB_HEADER, Type)));
    part->put16(offsetof(ATTRIB_HEADER, Flags), u16(offsetof(ATTRIB_HEADER, Flags)));
    part->put16(offsetof(ATTRIB_HEADER, Nonresident.CompressionUnit),
        u16(offsetof(ATTRIB_HEADER, Nonresident.CompressionUnit)));
    // With VCNs 16 to 40 and relativeVcn 8, the new part gets 24 to 40 and this attribute keeps 16
    // to 23.
    long long newLowest = splitVcn, newHighest = highest;
    part->SetVCNRange(&newLowest, &newHighest);
    unsigned int partMpo = part->u16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset));
    if (partMpo + tailPairs.size() > part->m_uLength)
        part->ChangeAttributeSize(static_cast<int>(partMpo + tailPairs.size()), nullptr);
    std::memcpy(part->m_pData + partMpo, tailPairs.data(), tailPairs.size());

    // The new part is complete by now, so the source can be overwritten. The shorter list goes in
    // before the resize, which then cuts only what lies behind it.
    std::memcpy(m_pData + header, headPairs.data(), headPairs.size());
    long long newHigh = splitVcn - 1;
    SetVCNRange(&lowest, &newHigh);
    unsigned int shrunk = RoundUp8(header + static_cast<unsigned int>(headPairs.size()));
    unsigned int err = ChangeAttributeSize(static_cast<int>(shrunk), nullptr);
    NTFS_ASSERT(0 == err);
    return part;
}
