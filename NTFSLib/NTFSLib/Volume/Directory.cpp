#include "Volume/Directory.h"

#include <algorithm>
#include <cstring>

#include "Common/LeView.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"
#include "Library/Record.h"
#include "Volume/NTFSVolume.h"

const unsigned short g_DefaultIndexName[5] = {'$', 'I', '3', '0', 0};

CDirectory::CDirectory(CFullFileRecord* record, CNTFSVolume* volume)
    : m_pRecord(record), m_pVolume(volume), m_lNumber(record->GetRecordNumber())
{
    volume->Directories().AddElement(this);
    Reference();
}

CDirectory::~CDirectory()
{
    if (m_pRecord)
        m_pRecord->Dereference();
}

unsigned int CDirectory::Initialize()
{
    Node root;
    unsigned int err = LoadRoot(&root);
    if (err)
        return err;
    m_uBlockSize = m_pVolume->GetIndexRecordSize();
    CAttribute* alloc = m_pRecord->GetAttribute(AttributeIndexAllocation, g_DefaultIndexName, 4, 0);
    if (alloc) {
        long long size = 0;
        if (alloc->IsResident() ||
            !m_pRecord->GetAttributeSizes(AttributeIndexAllocation, g_DefaultIndexName, 4, &size, nullptr, nullptr))
            return ERROR_FILE_CORRUPT;
        const std::vector<DataRunItem>* runs;
        err = m_pRecord->GetRunList(AttributeIndexAllocation, g_DefaultIndexName, 4, &runs);
        if (err)
            return err;
        m_lAllocationSize = size;
    } else if (root.hasChildren) {
        return ERROR_FILE_CORRUPT;
    }
    return 0;
}

unsigned int CDirectory::LoadRoot(Node* node)
{
    CAttribute* a = m_pRecord->GetAttribute(AttributeIndexRoot, g_DefaultIndexName, 4, 0);
    if (!a || !a->IsResident())
        return ERROR_FILE_CORRUPT;
    const uint8_t* value;
    unsigned int len = a->GetResidentValue(&value);
    LeView v(value, len);
    uint32_t type, indexLength, flags;
    if (!v.u32(0, type) || type != AttributeFileName || !v.u32(0x14, indexLength) || !v.u32(0x1C, flags))
        return ERROR_FILE_CORRUPT;
    // The root's entries start at 0x20 and run to the header's index length.
    if (indexLength < 0x10 || 0x10ull + indexLength > len)
        return ERROR_FILE_CORRUPT;
    node->bytes.assign(value, value + len);
    node->begin = 0x20;
    node->end = 0x10 + indexLength;
    node->hasChildren = (flags & kIndexNodeHasChildren) != 0;
    return 0;
}

unsigned int CDirectory::LoadBlock(long long vcn, Node* node)
{
    unsigned int unit = m_pVolume->GetIndexBlockUnit();
    if (vcn < 0 || m_uBlockSize == 0 || vcn > m_lAllocationSize / unit)
        return ERROR_FILE_CORRUPT;
    long long offset = vcn * unit;
    if (offset + m_uBlockSize > m_lAllocationSize)
        return ERROR_FILE_CORRUPT;
    node->bytes.assign(m_uBlockSize, 0);
    unsigned int done = 0;
    unsigned int err = m_pRecord->GetAttributeData(AttributeIndexAllocation, g_DefaultIndexName, 4, offset,
                                                   m_uBlockSize, node->bytes.data(), &done);
    if (err)
        return err;
    if (done != m_uBlockSize)
        return ERROR_FILE_CORRUPT;
    uint8_t* p = node->bytes.data();
    if (GetLe32(p) != kIndxSignature ||
        !CRecord::FixupRecord(reinterpret_cast<_RECORD_HEADER*>(p), static_cast<int>(m_uBlockSize)))
        return ERROR_BAD_FORMAT;
    LeView v(p, m_uBlockSize);
    if (static_cast<long long>(v.u64At(0x10)) != vcn)
        return ERROR_FILE_CORRUPT;
    uint32_t first = v.u32At(0x18), length = v.u32At(0x1C), flags = v.u32At(0x24);
    uint16_t usaEnd = static_cast<uint16_t>(v.u16At(4) + 2 * v.u16At(6));
    if (first < 0x10 || length < first || 0x18ull + length > m_uBlockSize || 0x18ull + first < usaEnd)
        return ERROR_FILE_CORRUPT;
    node->begin = 0x18 + first;
    node->end = 0x18 + length;
    node->hasChildren = (flags & kIndexNodeHasChildren) != 0;
    return 0;
}

unsigned int CDirectory::ParseEntries(const Node& node, std::vector<RawEntry>* entries)
{
    LeView v(node.bytes.data(), node.end);
    size_t pos = node.begin;
    for (;;) {
        uint16_t size, keyLength, flags;
        if (!v.u16(pos + 8, size) || !v.u16(pos + 10, keyLength) || !v.u16(pos + 12, flags))
            return ERROR_FILE_CORRUPT;
        if (size < 16 || size % 8 || !v.has(pos, size))
            return ERROR_FILE_CORRUPT;
        long long child = -1;
        if (flags & kIndexEntryHasChild) {
            if (size < 24 || 16u + keyLength > size - 8u)
                return ERROR_FILE_CORRUPT;
            child = static_cast<long long>(v.u64At(pos + size - 8));
        } else if (16u + keyLength > size) {
            return ERROR_FILE_CORRUPT;
        }
        entries->push_back({pos, size, flags, child});
        if (flags & kIndexEntryEnd)
            return 0;
        pos += size;
    }
}

bool CDirectory::DecodeEntry(const Node& node, const RawEntry& raw, DirectoryEntry* out)
{
    LeView v(node.bytes.data() + raw.offset, raw.size);
    uint16_t keyLength = v.u16At(10);
    if (keyLength < kFileNameHeaderSize)
        return false;
    uint8_t nameLength = v.u8At(0x10 + 0x40);
    if (kFileNameHeaderSize + 2u * nameLength > keyLength || nameLength == 0)
        return false;
    out->reference = v.u64At(0);
    out->parent = v.u64At(0x10);
    out->dataSize = static_cast<long long>(v.u64At(0x10 + 0x30));
    out->flags = v.u32At(0x10 + 0x38);
    out->nameSpace = v.u8At(0x10 + 0x41);
    out->name.resize(nameLength);
    for (int i = 0; i < nameLength; ++i)
        out->name[i] = v.u16At(0x10 + 0x42 + 2 * i);
    return true;
}

unsigned int CDirectory::LookupName(const unsigned short* name, int length, uint64_t* reference,
                                    DirectoryEntry* entry)
{
    Node node;
    unsigned int err = LoadRoot(&node);
    if (err)
        return err;
    std::vector<long long> seen;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        std::vector<RawEntry> entries;
        err = ParseEntries(node, &entries);
        if (err)
            return err;
        long long child = -1;
        bool haveMatch = false;
        DirectoryEntry match;
        for (const RawEntry& raw : entries) {
            if (raw.flags & kIndexEntryEnd) {
                child = raw.child;
                break;
            }
            DirectoryEntry e;
            if (!DecodeEntry(node, raw, &e))
                return ERROR_FILE_CORRUPT;
            int c = m_pVolume->CompareNames(name, length, e.name.data(), static_cast<int>(e.name.size()));
            if (c == 0) {
                bool exact = std::equal(e.name.begin(), e.name.end(), name, name + length);
                if (exact || !haveMatch) {
                    match = e;
                    haveMatch = true;
                }
                if (exact)
                    break;
                continue;
            }
            if (haveMatch)
                break;
            if (c < 0) {
                child = raw.child;
                break;
            }
        }
        if (haveMatch) {
            *reference = match.reference;
            if (entry)
                *entry = match;
            return 0;
        }
        if (child < 0)
            return ERROR_FILE_NOT_FOUND;
        if (!node.hasChildren || std::find(seen.begin(), seen.end(), child) != seen.end())
            return ERROR_FILE_CORRUPT;
        seen.push_back(child);
        err = LoadBlock(child, &node);
        if (err)
            return err;
    }
    return ERROR_FILE_CORRUPT;
}

unsigned int CDirectory::Walk(const Node& node, int depth, std::vector<long long>& path,
                              const std::function<bool(const DirectoryEntry&)>& visit, bool* stop)
{
    if (depth >= kMaxDepth)
        return ERROR_FILE_CORRUPT;
    std::vector<RawEntry> entries;
    unsigned int err = ParseEntries(node, &entries);
    if (err)
        return err;
    for (const RawEntry& raw : entries) {
        if (raw.child >= 0) {
            if (!node.hasChildren)
                return ERROR_FILE_CORRUPT;
            // Every block is read once per walk; a block seen again is a cycle.
            if (std::find(path.begin(), path.end(), raw.child) != path.end())
                return ERROR_FILE_CORRUPT;
            if (++m_lBlocksVisited > m_lAllocationSize / m_uBlockSize + 1)
                return ERROR_FILE_CORRUPT;
            Node child;
            err = LoadBlock(raw.child, &child);
            if (err)
                return err;
            path.push_back(raw.child);
            err = Walk(child, depth + 1, path, visit, stop);
            path.pop_back();
            if (err || *stop)
                return err;
        }
        if (raw.flags & kIndexEntryEnd)
            break;
        DirectoryEntry e;
        if (!DecodeEntry(node, raw, &e))
            return ERROR_FILE_CORRUPT;
        if (!visit(e)) {
            *stop = true;
            return 0;
        }
    }
    return 0;
}

unsigned int CDirectory::Enumerate(const std::function<bool(const DirectoryEntry&)>& visit)
{
    Node root;
    unsigned int err = LoadRoot(&root);
    if (err)
        return err;
    std::vector<long long> path;
    bool stop = false;
    m_lBlocksVisited = 0;
    return Walk(root, 0, path, visit, &stop);
}
