/*
 * Mounts an NTFS volume and hands out its file records. Mounting checks a boot sector, derives the
 * geometry from it and bootstraps the run list of $MFT from record 0 or its mirror; then it opens
 * the required system records and the root, prepares the allocators and decides whether the volume
 * must stay read-only. The run list and the record count are what later record reads go by, so
 * nothing can be read by number before that bootstrap. Opened records are counted references kept
 * in a list shared by all callers, who drop them when done. Unmounting closes handles first,
 * because closing them writes, then flushes the allocators and deletes directories before records.
 */
#include "Volume/NTFSVolume.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "CDevLogs.h"
#include "Common/Fatal.h"
#include "LeView.h"
#include "Library/DOSFileName.h"
#include "Library/FullFileRecord.h"
#include "Volume/BitmapData.h"
#include "Volume/Directory.h"
#include "Volume/FileHandle.h"
#include "Volume/FindHandle.h"

namespace {
// Turns a boot sector size field into bytes: up to 0x80 it counts clusters, above that the size is
// a power of two. 0 means no usable size and is left for the caller to reject.
unsigned int SizeFromCode(uint32_t v, unsigned int clusterSize)
{
    if (v <= 0x80)
        return v * clusterSize;
    // Modulo 32 makes the byte form and the sign-extended form agree: 0xF6 and 0xFFFFFFF6 both
    // give a shift of 10, so 1024 bytes whatever the cluster size.
    unsigned int shift = (0u - v) % 32u;
    return shift >= 31 ? 0 : (1u << shift);
}

bool IsPowerOfTwo(unsigned int v) { return v && !(v & (v - 1)); }

// The largest cluster NTFS has.
constexpr unsigned int kMaxClusterSize = 2u << 20;

// Sectors per cluster from the boot sector's byte: a count up to 0x80, above it the exponent
// form of clusters past 64 KiB (2 to the power of 256 minus the byte); 0 for a value that is
// neither.
unsigned int SectorsPerCluster(uint8_t code)
{
    if (code <= 0x80)
        return IsPowerOfTwo(code) ? code : 0;
    // For example 0xF7 is 247, so the shift is 9 and a cluster has 512 sectors, 256 KiB with
    // 512-byte sectors. Codes of 225 and below give a shift of 31 or more and are refused.
    unsigned int shift = 256u - code;
    return shift < 31 ? (1u << shift) : 0;
}

// Search callback for the list of open records: `p` points to the wanted number as a long long,
// and a non-zero answer is a match.
int MatchRecordNumber(CChainElement* e, void* p)
{
    return static_cast<CFullFileRecord*>(e)->GetRecordNumber() == *static_cast<long long*>(p);
}
} // namespace

// Fields of `g` are filled in as the checks go, so after an error it may be half written; the
// caller passes a local and copies it only on success.
unsigned int ParseBootSector(const uint8_t* sector, unsigned int deviceSectorSize, long long deviceSectors,
                             NtfsGeometry* g)
{
    LeView v(sector, 512);
    if (v.u16(offsetof(NTFS_BOOT_SECTOR, EndMarker)) != 0xAA55 || std::memcmp(sector + 3, "NTFS    ", 8) != 0)
        return ERROR_UNRECOGNIZED_VOLUME;
    unsigned int bps = v.u16(offsetof(NTFS_BOOT_SECTOR, BytesPerSector));
    unsigned int spc = SectorsPerCluster(v.u8(offsetof(NTFS_BOOT_SECTOR, SectorsPerCluster)));
    // The volume's sector numbers go to the storage unscaled, so its sector size has to be the
    // device's own.
    if (bps == 0 || bps % 512 || bps != deviceSectorSize)
        return ERROR_UNRECOGNIZED_VOLUME;
    // The product is taken in 64 bits because the exponent form allows up to 2^30 sectors, which
    // times 512 no longer fits 32 bits.
    if (spc == 0 || static_cast<unsigned long long>(bps) * spc > kMaxClusterSize)
        return ERROR_UNRECOGNIZED_VOLUME;
    g->sectorSize = bps;
    g->sectorsPerCluster = spc;
    g->clusterSize = bps * spc;
    g->fileRecordSize = SizeFromCode(v.u32(offsetof(NTFS_BOOT_SECTOR, ClustersPerFileRecord)), g->clusterSize);
    g->indexRecordSize = SizeFromCode(v.u32(offsetof(NTFS_BOOT_SECTOR, ClustersPerIndexRecord)), g->clusterSize);
    // Whole sectors per record are what lets record extents be read and written without partial
    // sectors. The size 0 that SizeFromCode gives for a bad code ends here too.
    if (g->fileRecordSize == 0 || g->fileRecordSize % 1024 || g->fileRecordSize % bps ||
        g->fileRecordSize > 65536)
        return ERROR_UNRECOGNIZED_VOLUME;
    if (g->indexRecordSize != 4096 || g->indexRecordSize % bps)
        return ERROR_UNRECOGNIZED_VOLUME;
    g->totalSectors = static_cast<long long>(v.u64(offsetof(NTFS_BOOT_SECTOR, TotalSectors)));
    g->mftLcn = static_cast<long long>(v.u64(offsetof(NTFS_BOOT_SECTOR, MftLcn)));
    g->mftMirrLcn = static_cast<long long>(v.u64(offsetof(NTFS_BOOT_SECTOR, MftMirrLcn)));
    if (g->totalSectors <= 0 || g->totalSectors > deviceSectors)
        return ERROR_UNRECOGNIZED_VOLUME;
    // Rounds down, so sectors after the last whole cluster belong to no cluster and the cluster
    // range checks exclude them.
    g->totalClusters = g->totalSectors / spc;
    // Cluster 0 holds the boot sector, so neither copy of $MFT can start there.
    if (g->mftLcn <= 0 || g->mftLcn >= g->totalClusters || g->mftMirrLcn <= 0 || g->mftMirrLcn >= g->totalClusters)
        return ERROR_UNRECOGNIZED_VOLUME;
    return 0;
}

CNTFSVolume::CNTFSVolume(CStorage* storage) : CVolume(storage)
{
    m_FileRecords.EnableRecoverBox(1);
    m_Directories.EnableRecoverBox(1);
}

CNTFSVolume::~CNTFSVolume()
{
    // Also drops what a failed mount left open.
    Umount();
}

bool CNTFSVolume::LoadBootupData(long long sector)
{
    int dss = m_pStorage->GetDeviceSectorSize();
    if (dss < 512 || dss > 4096) {
        m_iLastError = ERROR_UNRECOGNIZED_VOLUME;
        return false;
    }
    // Room for one sector of the largest size accepted above; the parser looks at the first 512
    // bytes only.
    std::vector<uint8_t> buf(4096, 0);
    int done = 0;
    m_iLastError = ReadSector(buf.data(), &sector, 1, &done);
    if (m_iLastError)
        return false;
    NtfsGeometry g;
    m_iLastError = ParseBootSector(buf.data(), static_cast<unsigned int>(dss), m_pStorage->GetTotalSectors(), &g);
    if (m_iLastError)
        return false;
    m_geo = g;
    // Unit in which index blocks are addressed: clusters when a block fills at least one,
    // otherwise sectors. With 4096-byte blocks, 4096-byte clusters give 4096, while 8192-byte
    // clusters give the sector size.
    m_iIndexBlockUnit = g.clusterSize > g.indexRecordSize ? g.sectorSize : g.clusterSize;
    m_iLastError = InitializeMFT(g.mftLcn);
    if (m_iLastError == 0)
        return true;
    // The mirror starts with a copy of record 0, which is enough to find the real $MFT through its
    // run list. The error reported is then the one from this second attempt.
    m_iLastError = InitializeMFT(g.mftMirrLcn);
    return m_iLastError == 0;
}

unsigned int CNTFSVolume::ReadClusters(long long lcn, long long count, void* buffer)
{
    // Comparing `count` with the clusters left after `lcn`, instead of adding the two, keeps a
    // huge value from a damaged run list from overflowing.
    if (lcn < 0 || count < 0 || lcn >= m_geo.totalClusters || count > m_geo.totalClusters - lcn)
        return ERROR_FILE_CORRUPT;
    long long sector = lcn * m_geo.sectorsPerCluster;
    long long sectors = count * m_geo.sectorsPerCluster;
    auto* p = static_cast<uint8_t*>(buffer);
    while (sectors > 0) {
        // Pieces of at most 1,048,576 sectors keep the count within an int.
        int n = static_cast<int>(std::min<long long>(sectors, 1 << 20));
        if (ReadSectorsKept(sector, n, p))
            return kStorageFailure;
        sector += n;
        sectors -= n;
        p += static_cast<size_t>(n) * m_geo.sectorSize;
    }
    return 0;
}

unsigned int ForEachRecordExtent(const std::vector<DataRunItem>& runs, const NtfsGeometry& g, long long number,
                                 const std::function<unsigned int(long long, unsigned int, unsigned int)>& io)
{
    unsigned int rs = g.fileRecordSize, cs = g.clusterSize;
    // With 1024-byte records and 512-byte clusters, record 5 starts at byte 5120, VCN 10, and
    // covers VCNs 10 and 11. If those lie in different runs, `io` is called twice, with record
    // offsets 0 and 512.
    long long byte = number * rs;
    unsigned int done = 0;
    while (done < rs) {
        long long vcn = byte / cs;
        const ptrdiff_t at = FindRun(runs, vcn);
        // A negative LCN is a hole; a FILE record cannot live in one, so it counts as corruption
        // like an unmapped VCN.
        if (at < 0 || runs[static_cast<size_t>(at)].lcn < 0)
            return ERROR_FILE_CORRUPT;
        const DataRunItem* it = &runs[static_cast<size_t>(at)];
        long long devByte = (it->lcn + (vcn - it->vcn)) * cs + byte % cs;
        long long runEnd = (it->lcn + it->length) * static_cast<long long>(cs);
        // An extent ends with the record or the run, not the cluster, so a record over several
        // clusters of one run takes a single `io` call.
        unsigned int n = static_cast<unsigned int>(std::min<long long>(rs - done, runEnd - devByte));
        // Records and clusters are both whole sectors, so this stays sector aligned.
        long long sector = devByte / g.sectorSize;
        if (devByte % g.sectorSize || n % g.sectorSize || sector + n / g.sectorSize > g.totalSectors)
            return ERROR_FILE_CORRUPT;
        if (unsigned int err = io(sector, n / g.sectorSize, done))
            return err;
        byte += n;
        done += n;
    }
    return 0;
}

unsigned int CNTFSVolume::ReadFileRecord(long long number, void* buffer)
{
    // The count is 0 until a mapping has been set up, so until then every number is refused.
    if (number < 0 || number >= m_lMftRecords)
        return ERROR_FILE_CORRUPT;
    auto* out = static_cast<uint8_t*>(buffer);
    return ForEachRecordExtent(m_mftRuns, m_geo, number, [&](long long sector, unsigned int sectors, unsigned int at) {
        return ReadSectorsKept(sector, sectors, out + at);
    });
}

unsigned int CNTFSVolume::InitializeMFT(long long recordLcn)
{
    // The mount may come here twice, for $MFT and then for its mirror, so whatever the earlier
    // attempt set is dropped first.
    if (m_pMftRecord) {
        m_pMftRecord->Dereference();
        m_pMftRecord = nullptr;
    }
    m_FileRecords.EnableRecoverBox(0);
    m_FileRecords.EnableRecoverBox(1);
    m_mftRuns.clear();
    {
        std::lock_guard<std::mutex> hold(m_writtenLock);
        // Done here because the sector size is known only once a boot sector has been parsed.
        m_written.Configure(m_geo.sectorSize, kWrittenSectorBytes);
    }
    m_lMftRecords = 0;
    unsigned int rs = m_geo.fileRecordSize;
    auto* image = static_cast<uint8_t*>(std::calloc(1, rs));
    if (!image)
        return ERROR_NOT_ENOUGH_MEMORY;
    long long sector = recordLcn * m_geo.sectorsPerCluster;
    int done = 0;
    if (ReadSector(image, &sector, static_cast<int>(rs / m_geo.sectorSize), &done)) {
        std::free(image);
        return kStorageFailure;
    }
    // The sectors as read, copied before the record object gets the buffer, so that the later
    // comparison is between two raw reads.
    std::vector<uint8_t> original(image, image + rs);
    auto* mft = new (std::nothrow) CFullFileRecord(0, image, this);
    if (!mft)
        return ERROR_NOT_ENOUGH_MEMORY;
    // From here on `mft` holds the image, so failing means dropping the record and no longer
    // freeing the buffer.
    auto fail = [&](unsigned int err) {
        mft->Dereference();
        return err;
    };
    if (!mft->IsValid() || !mft->IsInUse() || !mft->GetAttribute(AttributeData, nullptr, 0, 0))
        return fail(ERROR_UNRECOGNIZED_VOLUME);
    // Bootstrap: the base record's own extents map the records of its extensions.
    auto setMapping = [&]() -> unsigned int {
        const std::vector<DataRunItem>* runs;
        unsigned int err = mft->GetRunList(AttributeData, nullptr, 0, &runs);
        if (err)
            return err;
        m_mftRuns = *runs;
        long long dataSize = 0, alloc = 0, init = 0;
        mft->GetAttributeSizes(AttributeData, nullptr, 0, &dataSize, &alloc, &init);
        long long mapped = runs->empty() ? 0 : (runs->back().vcn + runs->back().length) * m_geo.clusterSize;
        // A record counts only if it is both initialized and mapped: 262,144 initialized bytes
        // with 200,704 mapped give 196 records of 1024 bytes, not 256.
        m_lMftRecords = std::min(init, mapped) / rs;
        return 0;
    };
    // The base record may also hold the last piece, after a gap that extension records map.
    unsigned int err = MapOpenMftPieces(mft);
    if (err || m_lMftRecords < 16)
        return fail(ERROR_UNRECOGNIZED_VOLUME);
    // Record 0 read through its own mapping must be the record we started from.
    std::vector<uint8_t> again(rs);
    if (ReadFileRecord(0, again.data()) != 0 || again != original)
        return fail(ERROR_UNRECOGNIZED_VOLUME);
    // $MFT's extension records may lie in clusters that only other extension records map.
    err = mft->InitializeExtRecordsInStages([&]() { return MapOpenMftPieces(mft); });
    if (err)
        return fail(err);
    // With all extension records attached, the full run list replaces the one pieced together
    // during the bootstrap.
    err = setMapping();
    if (err)
        return fail(err);
    // Stored only on full success. The reference from construction stays with the volume until
    // unmount or another InitializeMFT.
    m_pMftRecord = mft;
    return 0;
}

// Answers -1, 0 or 1. Names are compared by up-cased unit value, and when one is a prefix of the
// other the shorter sorts first: "ab" against "ABC" gives -1.
int CNTFSVolume::CompareNames(const unsigned short* a, int la, const unsigned short* b, int lb) const
{
    int n = std::min(la, lb);
    for (int i = 0; i < n; ++i) {
        unsigned short ca = UpcaseUnit(a[i]), cb = UpcaseUnit(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

unsigned int CNTFSVolume::LoadUpcase()
{
    CFullFileRecord* rec = nullptr;
    unsigned int err = ReferenceFileRecord(kMftRecordUpCase, &rec);
    if (err)
        return err;
    long long size = 0;
    std::vector<unsigned short> table;
    // Only a table of exactly 65,536 two-byte units is taken, because UpcaseUnit indexes it with
    // any 16-bit value and checks no bounds.
    if (rec->GetAttributeSizes(AttributeData, nullptr, 0, &size, nullptr, nullptr) && size == 131072) {
        std::vector<uint8_t> raw(131072);
        unsigned int done = 0;
        err = rec->GetAttributeData(AttributeData, nullptr, 0, 0, 131072, raw.data(), &done);
        if (!err && done == 131072) {
            table.resize(65536);
            for (size_t i = 0; i < 65536; ++i)
                table[i] = GetLe16(&raw[2 * i]);
        }
    }
    rec->Dereference();
    // Not an error for the mount: while `m_upcase` is empty, UpcaseUnit folds a to z only.
    if (table.empty()) {
        CDevLogs::Instance().WriteLog("NTFS: $UpCase unreadable, names compare by ASCII case only");
        return 0;
    }
    m_upcase.swap(table);
    return 0;
}

void CNTFSVolume::CheckCleanShutdown()
{
    // $Volume dirty flag, an unclean $LogFile or a hibernated Windows: writing
    // would lose what Windows replays later, so the volume stays read-only.
    CFullFileRecord* rec = nullptr;
    if (ReferenceFileRecord(kMftRecordLogFile, &rec) == 0) {
        std::vector<uint8_t> page(4096, 0);
        unsigned int done = 0;
        rec->GetAttributeData(AttributeData, nullptr, 0, 0, 4096, page.data(), &done);
        rec->Dereference();
        bool clean = false;
        // `clean` starts out false, so a log that opens but yields less than 512 bytes makes the
        // volume read-only.
        if (done >= 512) {
            bool allFF = std::all_of(page.begin(), page.begin() + done, [](uint8_t b) { return b == 0xFF; });
            // A log page filled with 0xFF holds no restart page, hence nothing to replay.
            if (allFF) {
                clean = true;
            } else if (std::memcmp(page.data(), "RSTR", 4) == 0) {
                LeView v(page.data(), done);
                uint32_t sysPage = v.u32(offsetof(_RESTART_PAGE_HEADER, SystemPageSize));
                uint16_t raOff = v.u16(offsetof(_RESTART_PAGE_HEADER, RestartAreaOffset));
                // The page size comes from the disk and tells FixupRecord how many bytes to work
                // on, so it must be whole 512-byte blocks within what was read.
                if (sysPage >= 512 && sysPage <= done && sysPage % 512 == 0 &&
                    CRecord::FixupRecord(reinterpret_cast<_RECORD_HEADER*>(page.data()), static_cast<int>(sysPage))) {
                    uint16_t inUse = v.u16(raOff + offsetof(_RESTART_AREA, ClientInUseList)),
                             flags = v.u16(raOff + offsetof(_RESTART_AREA, Flags));
                    // Clean needs the whole restart area inside the page, and then either no
                    // client in use or the clean-unmount flag.
                    clean = v.has(raOff, sizeof(_RESTART_AREA)) &&
                        (inUse == kRestartNoClient || (flags & kRestartCleanUnmount));
                }
            }
        }
        if (!clean) {
            m_bReadOnly = true;
            m_readOnlyReason = "its $LogFile is not clean";
        }
    }
    unsigned short hiber[] = {'h', 'i', 'b', 'e', 'r', 'f', 'i', 'l', '.', 's', 'y', 's'};
    CDirectory* root = nullptr;
    if (ReferenceDirectory(kMftRecordRoot, &root) == 0) {
        CIndexEntry* entry = nullptr;
        // `entry` comes from the root's lookup, so the root stays referenced until the file has
        // been examined.
        if (root->LookupName(hiber, 12, &entry) == 0 &&
            ReferenceFileRecordByReference(entry->GetFileReference(), &rec) == 0) {
            uint8_t magic[4] = {0};
            unsigned int done = 0;
            rec->GetAttributeData(AttributeData, nullptr, 0, 0, 4, magic, &done);
            rec->Dereference();
            // Only the signature tells a hibernated system; a hiberfil.sys that starts with
            // anything else does not restrict the volume.
            if (done == 4 && (std::memcmp(magic, "hibr", 4) == 0 || std::memcmp(magic, "HIBR", 4) == 0)) {
                m_bReadOnly = true;
                // Replaces a reason set earlier, so of several causes the log names the one found
                // last.
                m_readOnlyReason = "Windows is hibernated on it";
            }
        }
        root->Dereference();
    }
}

bool CNTFSVolume::Mount()
{
    // A failed flush also stops the new mount, although the old one has been torn down by then.
    if (m_bMounted && !Umount())
        return false;
    m_bReadOnly = false;
    m_readOnlyReason.clear();
    if (!LoadBootupData(0)) {
        unsigned int first = m_iLastError;
        // The backup boot sector sits at the last sector of the volume.
        std::vector<uint8_t> buf(4096, 0);
        long long sector = 0;
        int done = 0;
        long long backup = 0;
        // The sector count is read even though sector 0 was just rejected, since that field may
        // have survived. A count of 2047 covers sectors 0 to 2046 and puts the backup at sector
        // 2047. If the read fails, `backup` stays 0 and the mount ends.
        if (ReadSector(buf.data(), &sector, 1, &done) == 0)
            backup = static_cast<long long>(GetLe64(buf.data() + offsetof(NTFS_BOOT_SECTOR, TotalSectors)));
        if (backup <= 0 || backup >= m_pStorage->GetTotalSectors() || !LoadBootupData(backup)) {
            if (m_iLastError == 0)
                m_iLastError = first;
            return false;
        }
    }
    static const long long required[] = {kMftRecordMftMirr, kMftRecordVolume, kMftRecordRoot, kMftRecordBitmap};
    // Each of these records must open and be in use. A failure leaves what is already open in
    // place; the next unmount, at the latest the destructor's, drops it.
    for (long long n : required) {
        CFullFileRecord* rec = nullptr;
        unsigned int err = ReferenceFileRecord(n, &rec);
        if (err || !rec->IsInUse()) {
            if (rec)
                rec->Dereference();
            m_iLastError = ERROR_UNRECOGNIZED_VOLUME;
            return false;
        }
        if (n == kMftRecordVolume) {
            CAttribute* info = rec->GetAttribute(AttributeVolumeInformation, nullptr, 0, 0);
            const uint8_t* value = nullptr;
            unsigned int len = info ? info->GetResidentValue(&value) : 0;
            // The version is at bytes 8 and 9 and the flags at 10 and 11, so a shorter value
            // cannot be used.
            if (len < 12) {
                rec->Dereference();
                m_iLastError = ERROR_UNRECOGNIZED_VOLUME;
                return false;
            }
            m_cMajorVersion = value[8];
            m_cMinorVersion = value[9];
            if (GetLe16(value + 10) & kVolumeDirty) {
                m_bReadOnly = true;
                m_readOnlyReason = "it is marked dirty";
            }
        }
        if (n == kMftRecordRoot && !rec->IsDirectory()) {
            rec->Dereference();
            m_iLastError = ERROR_UNRECOGNIZED_VOLUME;
            return false;
        }
        rec->Dereference();
    }
    // Comes before any directory is opened because names are compared through this table. The
    // result is ignored, as the ASCII fallback will do.
    LoadUpcase();
    CDirectory* root = nullptr;
    // Opening the root once shows that it works as a directory; the reference is not kept.
    unsigned int err = ReferenceDirectory(kMftRecordRoot, &root);
    if (err) {
        m_iLastError = err == ERROR_INVALID_PARAMETER ? ERROR_UNRECOGNIZED_VOLUME : err;
        return false;
    }
    root->Dereference();
    err = MountAllocators();
    if (err) {
        m_iLastError = err;
        return false;
    }
    m_bMounted = 1;
    // Can only add a reason for read-only, never fail the mount.
    CheckCleanShutdown();
    if (m_bReadOnly)
        CDevLogs::Instance().WriteLog("NTFS: volume mounted read-only because %s", m_readOnlyReason.c_str());
    // The checks above may have left an error from a record they could not open.
    m_iLastError = 0;
    return true;
}

bool CNTFSVolume::Umount()
{
    // Ends only because closing takes the handle out of the list. Handles go first since their
    // close still needs the records, the mapping and the allocators.
    while (CChainElement* e = m_FileHandles.GetElement(0))
        CloseFileHandle(static_cast<CFileHandle*>(e));
    while (CChainElement* e = m_FindHandles.GetElement(0))
        CloseFindHandle(static_cast<CFindHandle*>(e));
    // Sizes and times of open files are written by their close; the bitmaps follow.
    bool flushed = m_bFlushFailed ? false : true;
    // The outcome is already in `flushed`; clearing it keeps an old failure from being reported by
    // the next unmount.
    m_bFlushFailed = false;
    // A failure here changes only the result: the teardown goes on, so the volume ends up
    // unmounted either way.
    if (!FlushAllocators())
        flushed = false;
    if (m_pMftRecord) {
        m_pMftRecord->Dereference();
        m_pMftRecord = nullptr;
    }
    // Directories hold records, so they go first.
    m_Directories.EnableRecoverBox(0);
    // Deletes whatever the reference count says, so no directory or record pointer obtained
    // earlier may be used after an unmount.
    while (CChainElement* e = m_Directories.RemoveHeadElement())
        delete e;
    m_Directories.EnableRecoverBox(1);
    m_FileRecords.EnableRecoverBox(0);
    while (CChainElement* e = m_FileRecords.RemoveHeadElement())
        delete e;
    m_FileRecords.EnableRecoverBox(1);
    m_mftRuns.clear();
    {
        std::lock_guard<std::mutex> hold(m_writtenLock);
        m_written.Clear();
    }
    m_lMftRecords = 0;
    m_bMounted = 0;
    m_lMirrRecords = -1;
    // Short-name numbers start again at the next mount.
    delete m_pShortNames;
    m_pShortNames = nullptr;
    return flushed;
}

unsigned int CNTFSVolume::ReferenceFileRecord(long long number, CFullFileRecord** record)
{
    *record = nullptr;
    // An open record is shared, so all users of a number see the same object and its changes.
    // Every successful call adds a reference that its caller must drop.
    if (auto* e = m_FileRecords.SearchElement(MatchRecordNumber, &number)) {
        auto* r = static_cast<CFullFileRecord*>(e);
        r->Reference();
        *record = r;
        return 0;
    }
    int rs = GetFileRecordSize();
    void* image = std::malloc(static_cast<size_t>(rs));
    if (!image)
        return m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
    unsigned int err = ReadFileRecord(number, image);
    if (err) {
        std::free(image);
        return m_iLastError = err;
    }
    // The new record already carries the caller's reference, so none is added here. It is in the
    // list of open records too, which is why the failure paths below remove it before deleting it.
    auto* r = new (std::nothrow) CFullFileRecord(number, image, this);
    if (!r)
        return m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
    // Only base records open as files.
    if (!r->IsValid() || r->GetBaseReference() != 0) {
        m_FileRecords.RemoveElement(r);
        delete r;
        return m_iLastError = ERROR_FILE_CORRUPT;
    }
    err = r->InitializeExtRecords();
    if (err) {
        m_FileRecords.RemoveElement(r);
        delete r;
        return m_iLastError = err;
    }
    *record = r;
    return 0;
}

unsigned int CNTFSVolume::ReferenceFileRecordByReference(uint64_t reference, CFullFileRecord** record)
{
    long long number = static_cast<long long>(ReferenceRecord(reference));
    unsigned int err = ReferenceFileRecord(number, record);
    if (err)
        return err;
    CFullFileRecord* r = *record;
    uint16_t seq = ReferenceSequence(reference);
    // A sequence number that differs means the record was reused for another file since the
    // reference was stored. Sequence 0 in the reference matches any.
    if (!r->IsInUse() || (seq != 0 && r->GetUsedCount() != seq)) {
        // The reference is given back here, so after an error the caller has nothing to release.
        r->Dereference();
        *record = nullptr;
        return m_iLastError = ERROR_FILE_CORRUPT;
    }
    return 0;
}

// False, with the buffer untouched, when the volume has no name attribute. A label that is too
// long is cut and still ends in a zero.
bool CNTFSVolume::GetVolLabel(unsigned short* buffer, unsigned int capacity)
{
    if (!buffer || capacity == 0 || !m_bMounted)
        return false;
    CFullFileRecord* rec = nullptr;
    if (ReferenceFileRecord(kMftRecordVolume, &rec))
        return false;
    CAttribute* a = rec->GetAttribute(AttributeVolumeName, nullptr, 0, 0);
    bool found = a != nullptr;
    if (a) {
        std::memset(buffer, 0, capacity * sizeof(unsigned short));
        const uint8_t* value;
        unsigned int len = a->GetResidentValue(&value) / 2;
        // The last unit stays zero: with a capacity of 4, the label DATA comes out as DAT.
        for (unsigned int i = 0; i < len && i + 1 < capacity; ++i)
            buffer[i] = GetLe16(value + 2 * i);
    }
    rec->Dereference();
    return found;
}

unsigned long long CNTFSVolume::GetUsedClusterCount()
{
    if (!m_bMounted)
        return 0;
    // The cluster bitmap keeps its count current as clusters come and go.
    if (m_pBitmap)
        return static_cast<unsigned long long>(m_pBitmap->GetUsedBlockCount());
    // -1 stands for not counted yet; otherwise the earlier count is reused.
    if (m_lUsedClusters >= 0)
        return static_cast<unsigned long long>(m_lUsedClusters);
    CFullFileRecord* rec = nullptr;
    if (ReferenceFileRecord(kMftRecordBitmap, &rec))
        return 0;
    // One bit per cluster, rounded up: 1001 clusters take 126 bytes.
    long long bytes = (m_geo.totalClusters + 7) / 8;
    std::vector<uint8_t> chunk(1 << 16);
    long long used = 0;
    for (long long off = 0; off < bytes;) {
        unsigned int want = static_cast<unsigned int>(std::min<long long>(chunk.size(), bytes - off));
        unsigned int done = 0;
        if (rec->GetAttributeData(AttributeData, nullptr, 0, off, want, chunk.data(), &done) || done == 0)
            break;
        for (unsigned int i = 0; i < done; ++i) {
            uint8_t b = chunk[i];
            long long firstBit = (off + i) * 8;
            // Drops the bits past the last cluster, which would otherwise be counted. With 1001
            // clusters, byte 125 starts at bit 1000 and the mask (1 << 1) - 1 keeps one bit.
            if (firstBit + 8 > m_geo.totalClusters)
                b &= static_cast<uint8_t>((1u << (m_geo.totalClusters - firstBit)) - 1);
            used += __builtin_popcount(b);
        }
        // Advances by what was actually read, so a short read is continued and not skipped over.
        off += done;
    }
    rec->Dereference();
    m_lUsedClusters = used;
    return static_cast<unsigned long long>(used);
}
