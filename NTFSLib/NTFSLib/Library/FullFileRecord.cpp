/*
 * Joins a base FILE record and its extension records into one sorted attribute array and reads
 * attribute values through it. A read starts in GetAttributeData, which copies a resident value
 * directly or gets a decoded run list from GetRunList and passes it to the plain or the compressed
 * reader; both fetch clusters through ReadVcns. Run lists are cached per type and name, and a
 * cached one is used after its extents' mapping pairs compare equal to those it was decoded from.
 * Whatever changes the set of records or views has to call GenerateAttributeArray before the next
 * search, because the array holds bare pointers to views the records own.
 */
#include "Library/FullFileRecord.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Common/Fatal.h"
#include "LeView.h"
#include "Library/RecordVolume.h"
#include "Compress/compress.h"

CFullFileRecord::CFullFileRecord(long long number, void* image, IRecordVolume* volume)
    : CFileRecord(number, image, volume->GetFileRecordSize(), nullptr, volume), m_pVolume(volume), m_lNumber(number)
{
    // The record joins the container before it is checked, so one that fails to parse is found
    // there too; IsValid tells them apart.
    volume->FileRecords().AddElement(this);
    Reference();
    // The qualified call matters: this class's own IsValid reports m_bFullValid, which is still 0
    // here.
    if (!CFileRecord::IsValid())
        return;
    SetHost(this);
    m_bFullValid = Initialize() == 0 ? 1 : 0;
}

// Deleting the extension records leaves dangling view pointers in m_allAttributes, so nothing may
// search after the loop. That array is also destroyed before the CFileRecord base, whose search
// pointer would otherwise still aim at it.
CFullFileRecord::~CFullFileRecord()
{
    for (int i = 0; i < m_extRecords.GetCount(); ++i)
        delete m_extRecords[i];
    m_extRecords.RemoveAll();
    // The base record's views go with the base; point its searches home first.
    SetAttributeList(nullptr);
}

// Reads the attribute list, if there is one, while the combined array holds the base record's
// attributes alone. The list must therefore be readable without any extension record, since it is
// what names them.
unsigned int CFullFileRecord::Initialize()
{
    m_hasList = false;
    m_list.clear();
    GenerateAttributeArray();
    CAttribute* list = CFileRecord::GetAttribute(AttributeAttributeList, nullptr, 0, 0);
    if (list) {
        long long size = 0;
        list->GetDataSize(&size);
        // A list holds at most one entry per attribute of the records it names;
        // anything this large is not a real list.
        if (size < 0 || size > (16LL << 20))
            return ERROR_FILE_CORRUPT;
        m_list.resize(static_cast<size_t>(size));
        unsigned int done = 0;
        unsigned int err = GetAttributeData(AttributeAttributeList, nullptr, 0, 0, static_cast<unsigned int>(size),
                                            m_list.data(), &done);
        if (err || done != size) {
            DebugPrint("Found attribute list, size = %XH.\n", static_cast<unsigned int>(size));
            return err ? err : ERROR_FILE_CORRUPT;
        }
        // Set only after the whole list was read, so a failed read leaves the file without a list
        // and the constructor marks it invalid. An empty list passes: size and done are both 0.
        m_hasList = true;
    }
    m_bFullDirty = 0;
    return 0;
}

// Rebuilds the combined array from the views each record holds now. The pointers are copied and
// ownership stays with the records, so an array from before a record's views were replaced must
// not be used again.
void CFullFileRecord::GenerateAttributeArray()
{
    m_runCache.clear();
    m_allAttributes.RemoveAll();
    auto add = [this](CFileRecord* r) {
        CAutoArray<CAttribute*>& own = r->GetOwnAttributes();
        for (int i = 0; i < own.GetCount(); ++i) {
            CAttribute* a = own[i];
            m_allAttributes.InsertItem(m_allAttributes.GetCount(), &a);
        }
    };
    add(this);
    for (int i = 0; i < m_extRecords.GetCount(); ++i)
        add(m_extRecords[i]);
    // Extents are later fetched by index, and GetRunList demands that each one starts where the
    // previous ended, so the sort has to leave the extents of one attribute in rising VCN order.
    SortAttributeArray(m_allAttributes.GetData(), m_allAttributes.GetCount());
    SetAttributeList(&m_allAttributes);
}

// The constructor does not call this. Until it has run, attributes and extents that live in
// extension records are not found.
unsigned int CFullFileRecord::InitializeExtRecords()
{
    // An ordinary file's list names only records the table already maps: one round, nothing to remap.
    return InitializeExtRecordsInStages([] { return 0u; });
}

int CFullFileRecord::BackupOriginalRecord()
{
    CFileRecord::BackupOriginalRecord();
    for (int i = 0; i < m_extRecords.GetCount(); ++i)
        m_extRecords[i]->BackupOriginalRecord();
    return 1;
}

// Every record is restored even after one fails; the results are combined with a bitwise and, so a
// single 0 makes the whole result 0.
int CFullFileRecord::RestoreOriginalRecord()
{
    int ok = CFileRecord::RestoreOriginalRecord();
    for (int i = 0; i < m_extRecords.GetCount(); ++i)
        ok &= m_extRecords[i]->RestoreOriginalRecord();
    // Has to come before the list is read again, because that read searches the combined array and
    // must see the restored views.
    GenerateAttributeArray();
    // The restored base record names its list again, whose clusters were kept.
    m_pendingFree.clear();
    m_hasList = false;
    m_list.clear();
    if (CAttribute* list = CFileRecord::GetAttribute(AttributeAttributeList, nullptr, 0, 0)) {
        long long size = 0;
        list->GetDataSize(&size);
        if (size >= 0 && size <= (16LL << 20)) {
            m_list.resize(static_cast<size_t>(size));
            unsigned int done = 0;
            if (GetAttributeData(AttributeAttributeList, nullptr, 0, 0, static_cast<unsigned int>(size), m_list.data(),
                                 &done) != 0 || done != size)
                m_list.clear();
        }
        // Unlike in Initialize, an unreadable or oversized list is no error here: the file still
        // counts as having a list, with m_list empty.
        m_hasList = true;
    }
    m_bFullDirty = 0;
    return ok;
}

// Call this only once the changed records are on disk. It gives the pending clusters back to the
// volume, and while a record on disk still named them another file could be given the same
// clusters. The extension records also take their current state as the new backup.
int CFullFileRecord::ClearDirty()
{
    m_bFullDirty = 0;
    m_bDirty = 0;
    for (int i = 0; i < m_extRecords.GetCount(); ++i)
        m_extRecords[i]->BackupOriginalRecord();
    // The records on disk no longer name these clusters.
    for (auto& r : m_pendingFree)
        m_pVolume->FreeClusters(&r.first, static_cast<int>(r.second));
    m_pendingFree.clear();
    return 1;
}

bool CFullFileRecord::GetAttributeSizes(unsigned int type, const unsigned short* name, int nameLength,
                                        long long* dataSize, long long* allocatedSize, long long* initializedSize)
{
    CAttribute* a = GetAttribute(type, name, nameLength, 0);
    if (!a)
        return false;
    long long d = 0, al = 0, in = 0;
    a->GetDataSize(&d);
    if (a->IsResident()) {
        al = d;
        in = d;
    } else {
        a->GetAllocatedDataSize(&al);
        a->GetInitializedDataSize(&in);
    }
    // The initialized size is capped at the data size: 5000 initialized bytes of a 4096-byte value
    // are reported as 4096.
    if (in > d)
        in = d;
    if (dataSize)
        *dataSize = d;
    if (allocatedSize)
        *allocatedSize = al;
    if (initializedSize)
        *initializedSize = in;
    return true;
}

// Each extent yields its VCN range, the length of its mapping pairs and the pairs themselves. The
// length keeps extent borders distinct: with pairs of 3 and 5 bytes the source is (16 + 4 + 3) +
// (16 + 4 + 5) = 48 bytes. An attribute that does not exist yields no pieces and still returns
// true.
template <class Take>
bool CFullFileRecord::EachRunSourcePiece(unsigned int type, const unsigned short* name, int nameLength, Take take)
{
    for (int i = 0;; ++i) {
        CAttribute* a = GetAttribute(type, name, nameLength, i);
        if (!a)
            return true;
        if (a->IsResident())
            return false;
        long long range[2] = {0, 0};
        a->GetVCNRange(&range[0], &range[1]);
        const uint8_t* pairs;
        unsigned int size = a->GetMappingPairs(&pairs);
        uint32_t n = size;
        if (!take(range, sizeof range) || !take(&n, sizeof n) || !take(pairs, size))
            return false;
    }
}

bool CFullFileRecord::RunSource(unsigned int type, const unsigned short* name, int nameLength,
                                std::vector<uint8_t>* out)
{
    out->clear();
    return EachRunSourcePiece(type, name, nameLength, [out](const void* bytes, size_t size) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        if (size)
            out->insert(out->end(), b, b + size);
        return true;
    });
}

bool CFullFileRecord::SameRunSource(unsigned int type, const unsigned short* name, int nameLength,
                                    const std::vector<uint8_t>& source)
{
    size_t at = 0;
    auto same = [&](const void* bytes, size_t size) {
        // `at` grows only after this test has passed, so it never exceeds source.size() and the
        // subtraction cannot wrap.
        if (size > source.size() - at || (size > 0 && std::memcmp(source.data() + at, bytes, size) != 0))
            return false;
        at += size;
        return true;
    };
    // The final length test catches extents that have gone: if only the first 23 bytes of a
    // 48-byte source are matched, the pieces agree but the result is false.
    return EachRunSourcePiece(type, name, nameLength, same) && at == source.size();
}

// The returned pointer aims into m_runCache. Another GetRunList call may erase or move entries,
// and GenerateAttributeArray clears them all, so use the list before calling either and do not
// keep it.
unsigned int CFullFileRecord::GetRunList(unsigned int type, const unsigned short* name, int nameLength,
                                         const std::vector<DataRunItem>** runs)
{
    for (size_t k = 0; k < m_runCache.size(); ++k) {
        RunCache& c = m_runCache[k];
        if (c.type == type && static_cast<int>(c.name.size()) == nameLength &&
            (nameLength == 0 || std::equal(c.name.begin(), c.name.end(), name))) {
            // Checked in place: building the source anew for every write cost an allocation.
            if (SameRunSource(type, name, nameLength, c.source)) {
                *runs = &c.runs;
                return 0;
            }
            // The entry is stale. Erasing it before decoding anew keeps one entry per type and
            // name, which is why the search can stop here.
            m_runCache.erase(m_runCache.begin() + static_cast<long>(k));
            break;
        }
    }
    // A resident piece leaves the source short; the decoding below refuses it.
    std::vector<uint8_t> source;
    RunSource(type, name, nameLength, &source);
    RunCache entry;
    entry.source = std::move(source);
    entry.type = type;
    entry.name.assign(name, name + nameLength);
    long long nextVcn = 0;
    long long totalClusters = m_pVolume->GetTotalClusters();
    for (int i = 0;; ++i) {
        CAttribute* a = GetAttribute(type, name, nameLength, i);
        if (!a)
            break;
        if (a->IsResident())
            return ERROR_FILE_CORRUPT;
        long long lowest, highest;
        a->GetVCNRange(&lowest, &highest);
        // Extents must join without gap or overlap: after one covering VCNs 0 to 99 the next has
        // to start at 100. A missing extent is refused here.
        if (lowest != nextVcn)
            return ERROR_FILE_CORRUPT;
        const uint8_t* pairs;
        unsigned int size = a->GetMappingPairs(&pairs);
        unsigned int err = CDataRun::DecodeRuns(pairs, size, lowest, highest, entry.runs);
        if (err)
            return err;
        nextVcn = highest + 1;
    }
    // Tells a missing attribute from an empty one. A non-resident attribute without clusters, with
    // range 0 to -1, also ends with nextVcn 0 and no runs, but it exists and gets a valid empty
    // list.
    if (nextVcn == 0 && entry.runs.empty() && !GetAttribute(type, name, nameLength, 0))
        return ERROR_FILE_CORRUPT;
    // A negative LCN marks a hole and has no place on the volume to check. The length is compared
    // with the space left, so no sum can overflow: of 1000 clusters, a run at 990 may have 10 but
    // not 11.
    for (const DataRunItem& r : entry.runs)
        if (r.lcn >= 0 && (r.lcn >= totalClusters || r.length > totalClusters - r.lcn))
            return ERROR_FILE_CORRUPT;
    m_runCache.push_back(std::move(entry));
    *runs = &m_runCache.back().runs;
    return 0;
}

// A read that crosses the end is shortened: 4096 bytes asked at offset 9000 of a 10000-byte value
// give `*done` = 1000. Starting exactly at the end succeeds with 0 bytes, starting beyond it is an
// error. On an error `*done` stays 0, though the buffer may already be partly written.
unsigned int CFullFileRecord::GetAttributeData(unsigned int type, const unsigned short* name, int nameLength,
                                               long long offset, unsigned int count, void* buffer,
                                               unsigned int* done)
{
    *done = 0;
    CAttribute* first = GetAttribute(type, name, nameLength, 0);
    if (!first)
        return ERROR_FILE_CORRUPT;
    if (count == 0)
        return 0;
    if (offset < 0)
        return ERROR_OFFSET_BEYOND_DATA;
    if (first->IsResident()) {
        const uint8_t* value;
        unsigned int len = first->GetResidentValue(&value);
        if (offset > len)
            return ERROR_OFFSET_BEYOND_DATA;
        unsigned int n = std::min<unsigned int>(count, len - static_cast<unsigned int>(offset));
        std::memcpy(buffer, value + offset, n);
        *done = n;
        return 0;
    }
    long long lowest, highest;
    first->GetVCNRange(&lowest, &highest);
    // The sizes used below are taken from this extent, so it must be the one that starts at VCN 0.
    if (lowest != 0)
        return ERROR_FILE_CORRUPT;
    long long dataSize = 0;
    first->GetDataSize(&dataSize);
    if (offset > dataSize)
        return ERROR_OFFSET_BEYOND_DATA;
    long long want = std::min<long long>(count, dataSize - offset);
    if (want == 0)
        return 0;
    const std::vector<DataRunItem>* runs;
    unsigned int err = GetRunList(type, name, nameLength, &runs);
    if (err)
        return err;
    auto* out = static_cast<uint8_t*>(buffer);
    err = (first->IsCompressed() && first->GetCompressUnitSize() > 0)
              ? ReadCompressed(first, *runs, offset, static_cast<unsigned int>(want), out)
              : ReadNonresident(first, *runs, offset, static_cast<unsigned int>(want), out);
    if (err)
        return err;
    // Bytes past the initialized size were never written and read as zeros.
    long long init = 0;
    first->GetInitializedDataSize(&init);
    // With 5000 initialized bytes, a read of 4096 at offset 4096 keeps its first 904 bytes and has
    // the other 3192 cleared. When the initialized size lies before the offset, the whole result
    // is cleared.
    if (init < offset + want) {
        long long from = std::max(init, offset);
        std::memset(out + (from - offset), 0, static_cast<size_t>(offset + want - from));
    }
    *done = static_cast<unsigned int>(want);
    return 0;
}

// Copies whole clusters into `out`, which must hold `clusters` times the cluster size.
// `realClusters` receives how many came from the volume rather than from holes; ReadCompressed
// uses it to recognise a compressed unit.
unsigned int CFullFileRecord::ReadVcns(const std::vector<DataRunItem>& runs, long long vcn, long long clusters,
                                       uint8_t* out, long long* realClusters)
{
    unsigned int cs = m_pVolume->GetClusterSize();
    long long real = 0;
    const ptrdiff_t at = FindRun(runs, vcn);
    if (at < 0)
        return ERROR_FILE_CORRUPT;
    auto it = runs.begin() + at;
    while (clusters > 0) {
        // Checked again for every run, so a gap between runs or a request reaching past the last
        // one fails instead of returning wrong data.
        if (it == runs.end() || vcn < it->vcn || vcn >= it->vcn + it->length)
            return ERROR_FILE_CORRUPT;
        long long inRun = vcn - it->vcn;
        long long n = std::min(clusters, it->length - inRun);
        if (it->lcn < 0) {
            std::memset(out, 0, static_cast<size_t>(n * cs));
        } else {
            unsigned int err = m_pVolume->ReadClusters(it->lcn + inRun, n, out);
            if (err)
                return err;
            real += n;
        }
        out += n * cs;
        vcn += n;
        clusters -= n;
        ++it;
    }
    if (realClusters)
        *realClusters = real;
    return 0;
}

// With 4096-byte clusters, 10000 bytes at offset 1000 are read as 3096 through the bounce buffer,
// one whole cluster of 4096 directly, and 2808 through the bounce buffer again.
unsigned int CFullFileRecord::ReadNonresident(CAttribute*, const std::vector<DataRunItem>& runs, long long offset,
                                              unsigned int count, uint8_t* out)
{
    unsigned int cs = m_pVolume->GetClusterSize();
    // Whole clusters go straight to the caller; partial ones through a bounce buffer.
    std::vector<uint8_t> bounce;
    long long pos = offset, end = offset + count;
    while (pos < end) {
        long long vcn = pos / cs;
        long long skip = pos % cs;
        if (skip == 0 && end - pos >= cs) {
            // At most 4096 clusters go into one ReadVcns call; the loop fetches the rest.
            long long clusters = std::min<long long>((end - pos) / cs, 4096);
            unsigned int err = ReadVcns(runs, vcn, clusters, out + (pos - offset), nullptr);
            if (err)
                return err;
            pos += clusters * cs;
            continue;
        }
        bounce.resize(cs);
        unsigned int err = ReadVcns(runs, vcn, 1, bounce.data(), nullptr);
        if (err)
            return err;
        long long n = std::min<long long>(cs - skip, end - pos);
        std::memcpy(out + (pos - offset), bounce.data() + skip, static_cast<size_t>(n));
        pos += n;
    }
    return 0;
}

unsigned int CFullFileRecord::ReadCompressed(CAttribute* first, const std::vector<DataRunItem>& runs,
                                             long long offset, unsigned int count, uint8_t* out)
{
    unsigned int cs = m_pVolume->GetClusterSize();
    int shift = first->GetCompressUnitSize();
    // The shift comes from the record on disk. This limit and the one on unitBytes bound the two
    // buffers below to 16 MB each; a shift of 4 with 4096-byte clusters gives units of 16
    // clusters, 65536 bytes.
    if (shift > 8)
        return ERROR_FILE_CORRUPT;
    long long unitClusters = 1LL << shift;
    long long unitBytes = unitClusters * cs;
    if (unitBytes > (1LL << 24))
        return ERROR_FILE_CORRUPT;
    long long lastVcn = runs.empty() ? -1 : runs.back().vcn + runs.back().length - 1;
    std::vector<uint8_t> raw(static_cast<size_t>(unitBytes)), plain(static_cast<size_t>(unitBytes));
    long long pos = offset, end = offset + count;
    while (pos < end) {
        long long unit = pos / unitBytes;
        long long unitVcn = unit * unitClusters;
        // The run list may end inside the last unit: with last VCN 35, the unit starting at VCN 32
        // has 4 clusters to read, not 16.
        long long clusters = std::min(unitClusters, lastVcn + 1 - unitVcn);
        if (clusters <= 0)
            return ERROR_FILE_CORRUPT;
        // Needed for every unit, since a shortened one does not fill the buffer and would
        // otherwise show bytes of the unit before it.
        std::fill(raw.begin(), raw.end(), 0);
        long long real = 0;
        unsigned int err = ReadVcns(runs, unitVcn, clusters, raw.data(), &real);
        if (err)
            return err;
        const uint8_t* src = raw.data();
        // Of 16 clusters, 16 real ones mean the unit is stored plain and 0 real ones mean a hole,
        // already zeros in `raw`. With 5 real ones, 5 * 4096 = 20480 bytes are decompressed; they
        // are taken from the start of `raw`, so the real clusters must come before the holes.
        if (real > 0 && real < clusters) {
            // A unit stored in fewer clusters than it holds is LZNT1 data.
            std::fill(plain.begin(), plain.end(), 0);
            // The count is not looked at afterwards: a unit that decompresses to fewer bytes ends
            // in the zeros filled in above.
            unsigned int got = 0;
            if (RtlDecompressBuffer(COMPRESSION_FORMAT_LZNT1, plain.data(), static_cast<unsigned int>(unitBytes),
                                    raw.data(), static_cast<unsigned int>(real * cs), &got) != 0)
                return ERROR_BAD_COMPRESSION_BUFFER;
            src = plain.data();
        }
        // A unit is always decoded whole, even for a few bytes. Position 70000 with 65536-byte
        // units falls in unit 1, and copying starts 4464 bytes into it.
        long long skip = pos - unit * unitBytes;
        long long n = std::min(unitBytes - skip, end - pos);
        std::memcpy(out + (pos - offset), src + skip, static_cast<size_t>(n));
        pos += n;
    }
    return 0;
}
