#include "Volume/FileHandleIndex.h"

#include <cstring>
#include <vector>

#include "Common/LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/NTFSVolume.h"

namespace {
// Bytes of the key that a close refreshes: times, sizes and flags.
constexpr unsigned int kKeyFrom = 0x08, kKeyTo = 0x3C;

struct Target {
    uint64_t record;
    const uint8_t* value;
    unsigned int length;
};

bool SameName(CNTFSVolume* volume, const uint8_t* a, const uint8_t* b, int* order)
{
    int la = a[0x40], lb = b[0x40];
    std::vector<unsigned short> na(la), nb(lb);
    for (int i = 0; i < la; ++i)
        na[i] = GetLe16(a + 0x42 + 2 * i);
    for (int i = 0; i < lb; ++i)
        nb[i] = GetLe16(b + 0x42 + 2 * i);
    *order = volume->CompareNames(na.data(), la, nb.data(), lb);
    return *order == 0 && la == lb && std::memcmp(a + 0x42, b + 0x42, 2u * la) == 0;
}

// Looks for the target among the entries of one node: patched (1), the child
// VCN to descend into (0), or not here at all (-1).
int SearchNode(CNTFSVolume* volume, uint8_t* node, size_t size, size_t begin, size_t end, const Target& t,
               long long* child, bool* changed)
{
    LeView v(node, size);
    for (size_t pos = begin; pos + 0x10 <= end;) {
        uint16_t length = v.u16At(pos + 8), keyLength = v.u16At(pos + 10), flags = v.u16At(pos + 12);
        if (length < 0x10 || pos + length > end)
            return -1;
        if (!(flags & kIndexEntryEnd) && keyLength >= kFileNameHeaderSize && 0x10u + keyLength <= length &&
            0x10u + kFileNameHeaderSize + 2u * node[pos + 0x10 + 0x40] <= length) {
            uint8_t* key = node + pos + 0x10;
            int order = 0;
            bool same = SameName(volume, t.value, key, &order);
            if (same && ReferenceRecord(v.u64At(pos)) == t.record) {
                if (std::memcmp(key + kKeyFrom, t.value + kKeyFrom, kKeyTo - kKeyFrom) != 0) {
                    std::memcpy(key + kKeyFrom, t.value + kKeyFrom, kKeyTo - kKeyFrom);
                    *changed = true;
                }
                return 1;
            }
            if (order > 0 || same) {
                pos += length;
                continue;
            }
        }
        if (!(flags & kIndexEntryHasChild) || length < 0x18)
            return -1;
        *child = static_cast<long long>(v.u64At(pos + length - 8));
        return 0;
    }
    return -1;
}

unsigned int UpdateInDirectory(CNTFSVolume* volume, CFullFileRecord* dir, const Target& t)
{
    CAttribute* root = dir->GetAttribute(AttributeIndexRoot, g_DefaultIndexName, 4, 0);
    if (!root || !root->IsResident())
        return 0;
    const uint8_t* rv;
    unsigned int rlen = root->GetResidentValue(&rv);
    if (rlen < 0x20)
        return 0;
    uint8_t* value = const_cast<uint8_t*>(rv);
    LeView rview(value, rlen);
    size_t begin = 0x10 + rview.u32At(0x10), end = 0x10 + static_cast<size_t>(rview.u32At(0x14));
    if (end > rlen || begin > end)
        return 0;
    long long child = -1;
    bool changed = false;
    int found = SearchNode(volume, value, rlen, begin, end, t, &child, &changed);
    if (found == 1) {
        if (!changed)
            return 0;
        root->SetDirty();
        return dir->CFileRecord::Flush();
    }
    unsigned int blockSize = volume->GetIndexRecordSize();
    std::vector<uint8_t> block(blockSize);
    for (int depth = 0; found == 0 && depth < CDirectory::kMaxDepth; ++depth) {
        long long offset = child * static_cast<long long>(volume->GetIndexBlockUnit());
        unsigned int done = 0;
        unsigned int err = dir->GetAttributeData(AttributeIndexAllocation, g_DefaultIndexName, 4, offset, blockSize,
                                                 block.data(), &done);
        if (err || done != blockSize || std::memcmp(block.data(), "INDX", 4) != 0)
            return 0;
        auto* header = reinterpret_cast<_RECORD_HEADER*>(block.data());
        if (!CRecord::FixupRecord(header, static_cast<int>(blockSize)))
            return 0;
        LeView b(block.data(), blockSize);
        size_t nb = 0x18 + b.u32At(0x18), ne = 0x18 + static_cast<size_t>(b.u32At(0x1C));
        if (ne > blockSize || nb > ne)
            return 0;
        changed = false;
        found = SearchNode(volume, block.data(), blockSize, nb, ne, t, &child, &changed);
        if (found == 1 && changed) {
            CRecord::AdvanceUpdateSequence(header);
            CRecord::GenerateFixup(header, static_cast<int>(blockSize));
            return dir->SetAttributeData(AttributeIndexAllocation, g_DefaultIndexName, 4, offset, blockSize,
                                         block.data(), &done);
        }
    }
    return 0;
}
} // namespace

void SetFileNameSizes(CFullFileRecord* record)
{
    long long data = 0, alloc = 0;
    CAttribute* d = record->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!d)
        return;
    record->GetAttributeSizes(AttributeData, nullptr, 0, &data, &alloc, nullptr);
    if (d->IsResident())
        alloc = (data + 7) / 8 * 8;
    for (int i = 0;; ++i) {
        CAttribute* fn = record->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!fn)
            break;
        const uint8_t* v;
        if (fn->GetResidentValue(&v) < kFileNameHeaderSize)
            continue;
        uint8_t* p = const_cast<uint8_t*>(v);
        if (static_cast<long long>(GetLe64(p + 0x28)) == alloc && static_cast<long long>(GetLe64(p + 0x30)) == data)
            continue;
        PutLe64(p + 0x28, static_cast<uint64_t>(alloc));
        PutLe64(p + 0x30, static_cast<uint64_t>(data));
        fn->SetDirty();
    }
}

unsigned int UpdateIndexEntries(CNTFSVolume* volume, CFullFileRecord* record)
{
    // The values are copied first: updating a directory may reload records.
    std::vector<std::vector<uint8_t>> names;
    for (int i = 0;; ++i) {
        CAttribute* fn = record->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!fn)
            break;
        const uint8_t* v;
        unsigned int len = fn->GetResidentValue(&v);
        if (len >= kFileNameHeaderSize && kFileNameHeaderSize + 2u * v[0x40] <= len)
            names.emplace_back(v, v + len);
    }
    for (const auto& n : names) {
        CFullFileRecord* dir = nullptr;
        long long parent = static_cast<long long>(ReferenceRecord(GetLe64(n.data())));
        if (volume->ReferenceFileRecord(parent, &dir))
            continue;
        Target t{static_cast<uint64_t>(record->GetRecordNumber()), n.data(), static_cast<unsigned int>(n.size())};
        unsigned int err = dir->IsDirectory() ? UpdateInDirectory(volume, dir, t) : 0;
        dir->Dereference();
        if (err)
            return err;
    }
    return 0;
}
