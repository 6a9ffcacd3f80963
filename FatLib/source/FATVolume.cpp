/*
 * Carries out path-based operations on a mounted FAT volume by changing directory entries and
 * cluster chains. A path is walked from the root through cached directory objects, and the entry
 * it ends at is opened, rewritten, moved or removed, while the FAT table frees the clusters.
 * Ordinary sector writes and FAT writes pass BeginChange, which refuses them on a read-only volume
 * and marks the volume dirty before the first one; Settle flushes and marks it clean again. Open
 * files are found by the position of their directory entry, so an operation that moves an entry
 * must also move the file's key.
 */
#include "FATVolume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "CharConverter.h"
#include "DosTime.h"
#include "FATDirectory.h"
#include "FatFormat.h"
#include "FileFinder.h"
#include "FileObject.h"
#include "IVolume.h"
#include "LongFileName.h"

// Accepts absolute paths only and leaves dot names as they are. "/" gives true with no parts and
// "/a/b" gives "a" and "b", while "a", "/a/" and "/a//b" fail because of the missing slash or an
// empty part. After a failure `parts` may hold the names found so far.
bool SplitPath(const std::string& path, std::vector<std::string>& parts)
{
    parts.clear();
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    size_t start = 1;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty()) return false;
        parts.push_back(part);
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

namespace {
// Parent path and last name of a path that is not the root.
bool SplitFullPath(const std::string& path, std::string& directory, std::string& name)
{
    std::vector<std::string> parts;
    if (!SplitPath(path, parts) || parts.empty()) return false;
    name = parts.back();
    // Starting from "/" covers a name directly in the root: for "/a" the loop does not run and the
    // parent stays "/". For "/a/b/c" the parent becomes "/a/b".
    directory.assign(1, '/');
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i) directory.push_back('/');
        directory.append(parts[i]);
    }
    return true;
}

// A new name must be a single component: a slash would make it a path, and the dot names stand for
// the directory itself and its parent. Length and characters are left to NameError.
bool IsBareName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Characters a long name never holds: stored, Windows could not open the entry.
bool IsRefusedUnit(uint16_t unit)
{
    // The bounds around strchr matter: it would also match the terminating zero, and it cuts its
    // argument to a char, so unit 0x013A would pass for 0x3A, the colon.
    return (unit >= 1 && unit <= 31) || (unit > 0 && unit < 0x80 && std::strchr("\"*/:<>?\\|", unit) != nullptr);
}

// 0 when long-name entries can hold `name`, else why not.
int NameError(const std::string& name)
{
    std::vector<uint16_t> units;
    // Once the name converts, only its characters can still be wrong. The second conversion below
    // serves just to choose the error code.
    if (NameToUnits(name, units))
        return std::any_of(units.begin(), units.end(), IsRefusedUnit) ? EINVAL : 0;
    // Room for one unit more than a long name holds tells a name that is too long.
    std::vector<unsigned short> buffer(kMaxLongNameUnits + 2, 0);
    const int r = UTF8ToUTF16(name.c_str(), buffer.data(), static_cast<int>((kMaxLongNameUnits + 1) * 2 - 1));
    // Both running out of room and a result longer than the limit mean a name that is too long.
    // Any other failure means text that cannot be converted.
    return r == -ENAMETOOLONG || r > static_cast<int>(kMaxLongNameUnits * 2) ? ENAMETOOLONG : EINVAL;
}
} // namespace

// AllocateCluster answers false both for a full volume and for a failed FAT write, so the free
// count tells them apart: with 3 clusters free, a request for 4 is ENOSPC and a request for 2 is
// EIO.
void CFATVolume::NoteAllocationFailure(uint32_t count)
{
    NoteError(m_table && m_table->GetFreeClusterCount() < count ? ENOSPC : EIO);
}

CFATVolume::~CFATVolume()
{
    // Unmounting writes back and closes the open files but does not delete their objects, because
    // callers may still hold them. Those not yet released through CloseFile are still in m_all and
    // are deleted here.
    UnMountVolume();
    for (CFATFileObject* f : m_all) delete f;
}

bool CFATVolume::MountVolume(IStorageDevice* device)
{
    if (!device) return false;
    const int ss = device->GetSectorSize();
    if (ss <= 0 || ss % 512 != 0 || ss > 4096) return false;
    // A device refused above leaves the present mount alone. From here on the old volume is gone,
    // and a later failure leaves nothing mounted.
    UnMountVolume();
    std::vector<uint8_t> sector(ss);
    if (!device->ReadSector(sector.data(), 0, 1)) return false;
    CFATBoot boot;
    if (!boot.Initialize(sector.data(), sector.size(), device->GetTotalSectors(), ss)) return false;
    // The FAT table keeps a pointer to the boot data it is given, so it must get the member and
    // not the local copy, which ends with this call.
    m_boot = boot;
    m_device = device;
    m_markedDirty = false;
    m_writeFailed = false;
    m_writes = 0;
    m_readOnlyReason.clear();
    // The table runs this before it writes FAT sectors, which puts FAT changes behind the same
    // gate as WriteSectors.
    auto hook = [this] { return BeginChange(); };
    if (boot.IsFat32()) {
        auto* t = new CFATTable<uint32_t>(hook);
        if (!t->Initialie(&m_boot, device)) {
            delete t;
            m_device = nullptr;
            return false;
        }
        m_table = t;
    } else {
        auto* t = new CFATTable<uint16_t>(hook);
        if (!t->Initialie(&m_boot, device)) {
            delete t;
            m_device = nullptr;
            return false;
        }
        m_table = t;
    }
    // ReadSectors checks its range against this count, so it has to be set before the FSInfo
    // sector and the label are read.
    m_volumeSectors = boot.GetTotalSectors();
    m_fsInfoValid = false;
    if (boot.IsFat32()) {
        const uint32_t s = boot.GetFsInfoSector();
        // Sector 0 is the boot sector, and a number past the reserved area would fall into the FAT
        // or the data. Unless the place and all three signatures are right, m_fsInfoValid stays
        // false and the sector is never updated.
        if (s >= 1 && s < boot.GetReservedSectors() && ReadSectors(sector.data(), s, 1)) {
            LeView v(sector.data(), sector.size());
            m_fsInfoValid = v.u32(0) == fat::kFsInfoLead &&
                            v.u32(offsetof(tag_FAT_FSINFO, structSignature)) == fat::kFsInfoStruct &&
                            v.u32(offsetof(tag_FAT_FSINFO, trailSignature)) == fat::kFsInfoTrail;
        }
    }
    // A volume found dirty still mounts for reading; with a reason set, BeginChange answers every
    // change with EROFS.
    if (!m_table->IsMarkedClean()) m_readOnlyReason = IVolume::kUncleanReason;
    ReadLabel();
    return true;
}

void CFATVolume::ReadLabel()
{
    // The boot sector's label is the fallback. The first label entry in the root replaces it,
    // unless that entry is all blanks; later label entries are not looked at.
    m_label = m_boot.GetBootLabel();
    CFileFinder finder(*this);
    if (!finder.Init(CDirectoryEntry::Root(m_boot), "", true, true)) return;
    CDirectoryEntry e;
    while (finder.Next(e)) {
        if (!e.IsLabel()) continue;
        std::string name(reinterpret_cast<const char*>(e.Name11()), 11);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        for (char& c : name) {
            // Bytes from 0x80 up depend on an OEM code page that the entry does not record, so an
            // underscore stands in for each. With any case flag set, the whole label is shown in
            // lower case.
            if (static_cast<unsigned char>(c) >= 0x80) c = '_';
            else if (e.CaseFlags() && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        if (!name.empty()) m_label = name;
        return;
    }
}

bool CFATVolume::UnMountVolume()
{
    if (!m_table) return true;
    bool ok = true;
    for (auto& [pos, file] : m_open) {
        // The call stands before `&& ok` so that one file's failure does not keep the others from
        // being written back.
        ok = file->WriteBack() && ok;
        file->Close();
    }
    m_open.clear();
    m_dirs.clear();
    ok = SyncDevice() && ok;
    // A volume that cannot be marked clean (a write failed) stays dirty for a checker to see.
    Settle();
    m_sync.Clear();
    // Settle still writes through the table and the device, so both are given up only after it.
    m_table->Release();
    m_table = nullptr;
    m_device = nullptr;
    return ok;
}

bool CFATVolume::Settle()
{
    if (!m_table || !m_markedDirty) return true;
    // Everything written is made durable before the mark says so.
    if (!SyncDevice() || m_table->TakeWriteFailure()) m_writeFailed = true;
    // Nothing here resets the flag, so one failed write also keeps later calls from marking the
    // volume clean.
    if (m_writeFailed) return false;
    // The exact free count replaces the "unknown" that BeginChange stored. It goes before the
    // mark, and if it cannot be written the mark is not set either.
    bool ok = !m_fsInfoValid || WriteFsInfo(m_table->GetFreeClusterCount(), m_table->GetAllocationHint());
    ok = ok && m_table->WriteCleanMark(true);
    ok = m_device->Flush() && ok;
    // Whether the mark reached the medium or not, the next change marks the volume dirty first.
    m_markedDirty = false;
    // Some of these writes may have reached the device without being flushed, so the device counts
    // as written to again.
    if (!ok) m_sync.Wrote();
    return ok;
}

bool CFATVolume::ReadSectors(void* buffer, uint64_t first, uint64_t count)
{
    if (!m_device || count == 0 || first + count > m_volumeSectors) return false;
    return m_device->ReadSector(buffer, static_cast<long long>(first), static_cast<long long>(count));
}

bool CFATVolume::BeginChange()
{
    // Every change comes through here before its first write. After a mount or a Settle the first
    // one pays for the dirty mark and a flush; the following ones only count themselves, so three
    // changes in a row write the mark once and raise m_writes by 3.
    if (!m_readOnlyReason.empty()) {
        NoteError(EROFS);
        return false;
    }
    if (!m_markedDirty) {
        // The mark, and the free count on disk saying "unknown" until it is exact again, are
        // durable before the change's first write is made.
        m_inBeginChange = true;
        // WriteCleanMark runs no change hook, and while m_inBeginChange is set WriteSectors does
        // not call back either, so this function never enters itself.
        bool ok = m_table->WriteCleanMark(false);
        ok = ok && (!m_fsInfoValid || WriteFsInfo(fat::kUnknownCount, fat::kUnknownCount));
        ok = ok && m_device->Flush();
        m_inBeginChange = false;
        if (!ok) {
            // Part of the mark may be on the device already. m_markedDirty stays false, so the
            // next change tries the whole step again.
            m_sync.Wrote();
            NoteError(EIO);
            return false;
        }
        m_markedDirty = true;
    }
    m_sync.Wrote();
    ++m_writes;
    return true;
}

bool CFATVolume::WriteFsInfo(uint32_t freeCount, uint32_t nextFree)
{
    const uint32_t s = m_boot.GetFsInfoSector();
    std::vector<uint8_t> buf(m_boot.GetBytesPerSector());
    // The sector is read first because only two of its fields change; the signatures and all other
    // bytes go back as they were.
    if (!ReadSectors(buf.data(), s, 1)) return false;
    LeWriter w(buf.data(), buf.size());
    w.u32(offsetof(tag_FAT_FSINFO, freeCount), freeCount);
    w.u32(offsetof(tag_FAT_FSINFO, nextFree), nextFree);
    // Written directly to the device, since BeginChange itself calls this while it is still
    // preparing the volume for changes.
    return m_device->WriteSector(buf.data(), s, 1);
}

bool CFATVolume::WriteSectors(const void* buffer, uint64_t first, uint64_t count)
{
    // Sector 0, the boot sector, is never written this way. An empty request or one that runs past
    // the volume's end is refused before the volume is marked dirty.
    if (!m_device || count == 0 || first == 0 || first + count > m_volumeSectors) return false;
    if (!m_inBeginChange && !BeginChange()) return false;
    if (m_device->WriteSector(const_cast<void*>(buffer), static_cast<long long>(first), static_cast<long long>(count)))
        return true;
    // Remembered so that Settle withholds the clean mark, even when the caller ignores the
    // failure.
    m_writeFailed = true;
    return false;
}

namespace {
// Bounds of the directory objects kept while mounted: a full directory holds 2 MiB of slots
// and some 40 MiB of index.
constexpr size_t kMaxCachedDirectories = 64;
// One full directory of some 42 MiB fits, two do not. Directories in use are never dropped, so the
// total can still go above the bound for a while.
constexpr size_t kMaxCachedDirectoryBytes = 64u << 20;
} // namespace

std::shared_ptr<CFATDirectory> CFATVolume::Directory(const CDirectoryEntry& entry)
{
    if (!m_table || !entry.IsDirectory()) return nullptr;
    // The first cluster identifies a directory whatever path led to it, so all users share one
    // object and one buffer.
    const uint32_t key = entry.GetFirstCluster();
    auto it = m_dirs.find(key);
    if (it != m_dirs.end()) {
        if (!it->second.dir->IsStale()) {
            it->second.lastUse = ++m_dirClock;
            return it->second.dir;
        }
        // This only ends the cache's share: a finder or operation still holding the stale object
        // keeps it alive, while new callers get one read afresh.
        m_dirs.erase(it);
    }
    auto dir = std::make_shared<CFATDirectory>(*this, entry);
    if (!dir->Open()) return nullptr;
    // One object per directory unit: on a cross-linked volume, an object whose units overlap
    // this one's is dropped, so two buffers never hold the same sectors.
    for (auto i = m_dirs.begin(); i != m_dirs.end();) {
        bool overlaps = false;
        for (uint32_t unit : dir->Units())
            if ((overlaps = i->second.dir->HoldsCluster(unit))) break;
        i = overlaps ? m_dirs.erase(i) : std::next(i);
    }
    // Stored only after a successful Open and after overlapping objects are gone. The key is then
    // passed on so that trimming cannot drop the directory just opened.
    m_dirs[key] = {dir, ++m_dirClock};
    TrimDirectories(key);
    return dir;
}

void CFATVolume::ForgetDirectory(uint32_t firstCluster) { m_dirs.erase(firstCluster); }

void CFATVolume::TrimDirectories(uint32_t keep)
{
    size_t bytes = 0;
    for (const auto& [key, c] : m_dirs) bytes += c.dir->MemoryBytes();
    while (m_dirs.size() > kMaxCachedDirectories || bytes > kMaxCachedDirectoryBytes) {
        // The least recently used one that nobody holds (a finder or an operation in progress).
        auto victim = m_dirs.end();
        for (auto i = m_dirs.begin(); i != m_dirs.end(); ++i) {
            // A use count above 1 means somebody besides the map holds the object. Dropping it
            // would free no memory and would let a second object for the same sectors be created
            // beside it.
            if (i->first == keep || i->second.dir.use_count() > 1) continue;
            if (victim == m_dirs.end() || i->second.lastUse < victim->second.lastUse) victim = i;
        }
        // Everything left is in use, so the bounds stay exceeded until a later call finds
        // something to drop.
        if (victim == m_dirs.end()) return;
        bytes -= victim->second.dir->MemoryBytes();
        m_dirs.erase(victim);
    }
}

// "/" has no parts and yields the root entry itself. A file in the middle of a path ends the walk,
// because Directory returns null for it: "/f/x" is not found when "f" is a file. No error is noted
// here; callers choose the code.
std::optional<CDirectoryEntry> CFATVolume::Lookup(const std::string& path)
{
    std::vector<std::string> parts;
    if (!m_table || !SplitPath(path, parts)) return std::nullopt;
    CDirectoryEntry cur = CDirectoryEntry::Root(m_boot);
    for (const std::string& part : parts) {
        auto dir = Directory(cur);
        if (!dir) return std::nullopt;
        auto e = dir->GetEntryFromName(part);
        if (!e) return std::nullopt;
        cur = *e;
    }
    return cur;
}

CFATFileObject* CFATVolume::OpenObject(uint64_t position) const
{
    auto it = m_open.find(position);
    return it == m_open.end() ? nullptr : it->second;
}

bool CFATVolume::EntryToFindData(const CDirectoryEntry& entry, _FIND_FILE_DATA* record)
{
    // An open file's own entry is newer than the disk.
    const CFATFileObject* open = OpenObject(entry.Position());
    const CDirectoryEntry& e = open ? open->Entry() : entry;
    std::memset(record, 0, sizeof *record);
    if (UTF8ToUTF16(e.GetFileName().c_str(), record->cFileName, 1022) <= 0) return false;
    record->dwFileAttributes = e.Attributes();
    record->nFileSizeLow = e.GetSize();
    // FAT stores file sizes in 32 bits, so the high half is always 0.
    record->nFileSizeHigh = 0;
    record->ftCreationTime = TicksToFileTime(DOS_TIME::DosDateTimeToFileTime(e.CreateDate(), e.CreateTime()));
    // FAT keeps only a date for the last access, so the time of day is given as 0.
    record->ftLastAccessTime = TicksToFileTime(DOS_TIME::DosDateTimeToFileTime(e.AccessDate(), 0));
    record->ftLastWriteTime = TicksToFileTime(DOS_TIME::DosDateTimeToFileTime(e.WriteDate(), e.WriteTime()));
    record->FileId = FileNumber(entry.Position());
    return true;
}

// FAT has no file numbers of its own, so one is given out when a position is first asked for and
// kept for later calls. With m_nextNumber at 5, a new position gets 5 and the next new one 6,
// while asking again for the first still gives 5.
uint64_t CFATVolume::FileNumber(uint64_t position)
{
    auto [it, added] = m_numbers.try_emplace(position, m_nextNumber);
    if (added)
        ++m_nextNumber;
    return it->second;
}

// Lets a file keep its number when its entry moves to another slot. A number already recorded at
// the new position is replaced; a file that was never asked about has none to move.
void CFATVolume::MoveNumber(uint64_t from, uint64_t to)
{
    auto it = m_numbers.find(from);
    if (it == m_numbers.end() || from == to)
        return;
    const uint64_t number = it->second;
    m_numbers.erase(it);
    m_numbers[to] = number;
}

// The root has no parent and is refused with EINVAL. `name` receives the last component whether or
// not it exists, and `parentEntry` is what callers later hand to TouchDirectory.
std::shared_ptr<CFATDirectory> CFATVolume::OpenParent(const std::string& path, std::string& name,
                                                      CDirectoryEntry* parentEntry)
{
    std::string dirPath;
    if (!m_table || !SplitFullPath(path, dirPath, name)) {
        NoteError(EINVAL);
        return nullptr;
    }
    auto parent = Lookup(dirPath);
    if (!parent || !parent->IsDirectory()) {
        NoteError(parent ? ENOTDIR : ENOENT);
        return nullptr;
    }
    if (parentEntry) *parentEntry = *parent;
    return Directory(*parent);
}

void CFATVolume::TouchDirectory(const CDirectoryEntry& entry)
{
    // The root has no directory entry that could hold a time, so its write time is kept in memory
    // only.
    if (entry.IsRoot()) {
        m_rootWriteTime = FileTimeToTicks(UnixSecondsToFileTime(static_cast<long long>(::time(nullptr))));
        return;
    }
    // Write times go in steps of two seconds: within one step nothing is written again.
    CDirectoryEntry touched = entry;
    touched.UpdateModifyTime();
    if (std::memcmp(touched.Raw(), entry.Raw(), 32) == 0) return;
    // The change of names is done; a failure here only loses the time.
    WriteEntry(touched);
}

CFileFinder* CFATVolume::FindFirstFile(const std::string& path, bool listing, _FIND_FILE_DATA* record)
{
    std::string dirPath, name;
    // The last component is not looked up but handed to the finder as the name to search for, so a
    // path without one, such as "/", is refused.
    if (!record || !m_table || !SplitFullPath(path, dirPath, name)) return nullptr;
    auto dir = Lookup(dirPath);
    if (!dir || !dir->IsDirectory()) return nullptr;
    auto finder = std::make_unique<CFileFinder>(*this);
    if (!finder->Init(*dir, name, listing, false)) return nullptr;
    if (!finder->FindNextFile(record)) return nullptr;
    // The caller owns the finder from here on. When there is no first match, it has already been
    // destroyed and null returned.
    return finder.release();
}

bool CFATVolume::FindNextFile(CFileFinder* finder, _FIND_FILE_DATA* record)
{
    if (!finder || !record || !m_table) return false;
    return finder->FindNextFile(record);
}

CFATFileObject* CFATVolume::OpenFile(const CDirectoryEntry& entry)
{
    if (entry.IsDirectory()) return nullptr;
    // Opening the same entry again shares one object, so all holders see the same size and data.
    // Each successful open needs its own CloseFile.
    if (CFATFileObject* f = OpenObject(entry.Position())) {
        f->AddRef();
        return f;
    }
    auto* f = new CFATFileObject(*this, entry);
    if (!f->Open()) {
        delete f;
        return nullptr;
    }
    // m_open finds a file by its entry's position and loses it when the file is deleted or the
    // volume unmounted. m_all owns the object until its last release, so a handle outlives both
    // events.
    m_open[entry.Position()] = f;
    m_all.insert(f);
    return f;
}

void CFATVolume::CloseFile(CFATFileObject* file)
{
    // The set lookup compares the pointer without following it, so an object that is already
    // deleted is ignored.
    if (!file || !m_all.count(file)) return;
    if (file->Release() != 0) return;
    // A file closed by deletion or unmount no longer has an entry of its own: writing it back
    // could hit a slot that now belongs to another file.
    if (!file->IsClosed()) {
        file->WriteBack();
        auto it = m_open.find(file->Key());
        if (it != m_open.end() && it->second == file) m_open.erase(it);
    }
    m_all.erase(file);
    delete file;
}

CFATFileObject* CFATVolume::CreateFile(const std::string& path, unsigned int disposition)
{
    std::string name;
    CDirectoryEntry parentEntry;
    auto parent = OpenParent(path, name, &parentEntry);
    if (!parent) return nullptr;
    CFATDirectory& dir = *parent;
    auto existing = dir.GetEntryFromName(name);
    if (existing && existing->IsDirectory()) {
        NoteError(EISDIR);
        return nullptr;
    }
    switch (disposition) {
    case CREATE_NEW:
        if (existing) {
            NoteError(EEXIST);
            return nullptr;
        }
        break;
    case CREATE_ALWAYS:
        // An existing file is replaced, not truncated: its entry and clusters go, handles open on
        // it are closed, and a new entry is made below.
        if (existing && !DeleteEntry(dir, *existing)) return nullptr;
        existing.reset();
        break;
    case OPEN_EXISTING:
        if (!existing) NoteError(ENOENT);
        return existing ? OpenFile(*existing) : nullptr;
    case OPEN_ALWAYS:
        if (existing) return OpenFile(*existing);
        break;
    default:
        NoteError(EINVAL);
        return nullptr;
    }
    // Opening an existing file has returned by now, so the name rules apply only to entries about
    // to be created.
    if (int error = NameError(name)) {
        NoteError(error);
        return nullptr;
    }
    auto created = dir.AppendNewEntry(name, fat::kAttrArchive);
    if (created) TouchDirectory(parentEntry);
    return created ? OpenFile(*created) : nullptr;
}

// A directory that cannot be opened or counted is taken as not empty, so it is neither removed nor
// replaced.
bool CFATVolume::IsEmptyDirectory(const CDirectoryEntry& entry)
{
    auto dir = Directory(entry);
    uint32_t used = 0;
    return dir && dir->CountUsedSlots(used) && used == 0;
}

bool CFATVolume::DeleteEntry(CFATDirectory& dir, const CDirectoryEntry& entry)
{
    // Closing first keeps the file's pending changes from being written after its entry and
    // clusters are gone. The object itself stays in m_all for those who still hold it.
    if (CFATFileObject* f = OpenObject(entry.Position())) {
        f->Close();
        m_open.erase(entry.Position());
    }
    // The entry goes first: a crash in between leaves lost clusters, never an entry that
    // points at free ones.
    if (!dir.RemoveEntry(entry)) return false;
    // The next file to use this slot must get a new number, not that of the deleted one.
    m_numbers.erase(entry.Position());
    // Its clusters may come back as another directory's.
    if (entry.IsDirectory()) ForgetDirectory(entry.GetFirstCluster());
    // An empty file with first cluster 0 needs no special case: FreeClusterList answers true for a
    // number that is not a valid cluster.
    return m_table->FreeClusterList(entry.GetFirstCluster());
}

bool CFATVolume::DeleteFile(const std::string& path)
{
    std::string name;
    CDirectoryEntry parentEntry;
    auto dir = OpenParent(path, name, &parentEntry);
    if (!dir) return false;
    auto e = dir->GetEntryFromName(name);
    // A file that is already gone counts as deleted. A missing parent directory is still an error,
    // noted by OpenParent.
    if (!e) return true;
    if (e->IsDirectory()) {
        NoteError(EISDIR);
        return false;
    }
    if (!DeleteEntry(*dir, *e)) return false;
    TouchDirectory(parentEntry);
    return true;
}

bool CFATVolume::SetReadOnly(const std::string& path, bool readOnly)
{
    std::string name;
    auto dir = OpenParent(path, name);
    if (!dir) return false;
    auto e = dir->GetEntryFromName(name);
    if (!e) {
        NoteError(ENOENT);
        return false;
    }
    // An open file's copy of the entry is the newer one, and the one its next write-back writes.
    CFATFileObject* open = OpenObject(e->Position());
    CDirectoryEntry entry = open ? open->Entry() : *e;
    const uint8_t old = entry.Attributes();
    const uint8_t attributes =
        readOnly ? static_cast<uint8_t>(old | fat::kAttrReadOnly) : static_cast<uint8_t>(old & ~fat::kAttrReadOnly);
    if (attributes == old) return true;
    entry.SetAttributes(attributes);
    // The disk goes first, so that after a failed write the open file's copy still has the old
    // attributes.
    if (!WriteEntry(entry)) return false;
    if (open) open->UpdateEntry(entry);
    return true;
}

bool CFATVolume::SetDirectoryTimes(const std::string& path, const long long* access, const long long* write)
{
    auto e = Lookup(path);
    if (!e || !e->IsDirectory()) {
        NoteError(!e ? ENOENT : ENOTDIR);
        return false;
    }
    if (e->IsRoot()) {
        // A null pointer leaves that time as it was. As in TouchDirectory, the root's times exist
        // only in memory.
        if (access) m_rootAccessTime = *access;
        if (write) m_rootWriteTime = *write;
        return true;
    }
    CDirectoryEntry entry = *e;
    entry.SetTimes(access, write);
    return WriteEntry(entry);
}

bool CFATVolume::CreateDirectory(const std::string& path)
{
    std::string name;
    CDirectoryEntry parentEntry;
    auto dir = OpenParent(path, name, &parentEntry);
    if (!dir) return false;
    if (dir->GetEntryFromName(name)) {
        NoteError(EEXIST);
        return false;
    }
    if (int error = NameError(name)) {
        NoteError(error);
        return false;
    }
    if (!dir->AppendNewEntry(name, fat::kAttrDirectory)) return false;
    TouchDirectory(parentEntry);
    return true;
}

bool CFATVolume::RemoveDirectory(const std::string& path)
{
    std::string name;
    CDirectoryEntry parentEntry;
    auto dir = OpenParent(path, name, &parentEntry);
    if (!dir) return false;
    auto e = dir->GetEntryFromName(name);
    // The order of the tests matters: the emptiness check runs only on an entry known to be a
    // directory, and the error is chosen in the same order.
    if (!e || !e->IsDirectory() || !IsEmptyDirectory(*e)) {
        NoteError(!e ? ENOENT : !e->IsDirectory() ? ENOTDIR : ENOTEMPTY);
        return false;
    }
    if (!DeleteEntry(*dir, *e)) return false;
    TouchDirectory(parentEntry);
    return true;
}

bool CFATVolume::RenameFile(const std::string& path, const std::string& newName)
{
    std::string name;
    if (!IsBareName(newName)) {
        NoteError(EINVAL);
        return false;
    }
    CDirectoryEntry parentEntry;
    auto parent = OpenParent(path, name, &parentEntry);
    if (!parent) return false;
    CFATDirectory& dir = *parent;
    auto old = dir.GetEntryFromName(name);
    if (!old) {
        NoteError(ENOENT);
        return false;
    }
    if (int error = NameError(newName)) {
        NoteError(error);
        return false;
    }
    CFATFileObject* open = OpenObject(old->Position());
    // The new entry is copied from the open file's, so its pending changes must be written first.
    if (open && !open->WriteBack()) return false;
    CDirectoryEntry source = open ? open->Entry() : *old;

    auto target = dir.GetEntryFromName(newName);
    // The new name can find the old entry itself, for instance when only the case of letters
    // changes. That is not a collision, so nothing is deleted, and unless the spelling is
    // identical the rename goes on.
    if (target && target->Position() == old->Position()) {
        if (source.GetFileName() == newName) return true;  // nothing changes
    } else if (target) {
        // The kinds must agree, and a directory is replaced only when empty.
        if (target->IsDirectory() != source.IsDirectory()) {
            NoteError(target->IsDirectory() ? EISDIR : ENOTDIR);
            return false;
        }
        if (target->IsDirectory() && !IsEmptyDirectory(*target)) {
            NoteError(ENOTEMPTY);
            return false;
        }
        if (!DeleteEntry(dir, *target)) return false;
    }

    CDirectoryEntry renamed = source;
    uint8_t name11[11];
    uint8_t caseFlags = 0;
    if (!dir.GetShortName(newName, name11, caseFlags, old->Position())) return false;
    renamed.SetShortName(name11, caseFlags);
    // The new entry is written, and durable, before the old one is removed: a crash or a power
    // cut leaves one name or both, never none. When the old one cannot be removed, the new one
    // goes again and the rename did not happen.
    if (!dir.AppendEntry(renamed, newName)) return false;
    if (!SyncDevice() || !dir.RemoveEntry(*old)) {
        // AppendEntry has left the new position in `renamed`; the removal here and the steps that
        // move the number and the open file below depend on it.
        dir.RemoveEntry(renamed);
        NoteError(EIO);
        return false;
    }
    MoveNumber(old->Position(), renamed.Position());
    // The map key and the position inside the file object must change together, because CloseFile
    // looks the file up by its own key.
    if (open) {
        m_open.erase(old->Position());
        open->UpdateEntry(renamed);
        m_open[renamed.Position()] = open;
    }
    TouchDirectory(parentEntry);
    return true;
}

bool CFATVolume::MoveFileTo(const std::string& path, const std::string& targetDirectory, const std::string& newName)
{
    std::string name;
    CDirectoryEntry sourceEntry;
    auto parent = OpenParent(path, name, &sourceEntry);
    if (!parent) return false;
    CFATDirectory& source = *parent;
    auto entry = source.GetEntryFromName(name);
    if (!entry) {
        NoteError(ENOENT);
        return false;
    }

    // The target path is resolved step by step so that a directory is never moved into itself.
    std::vector<std::string> parts;
    if (!SplitPath(targetDirectory, parts)) {
        NoteError(EINVAL);
        return false;
    }
    CDirectoryEntry target = CDirectoryEntry::Root(m_boot);
    for (const std::string& part : parts) {
        auto d = Directory(target);
        if (!d) return false;
        auto next = d->GetEntryFromName(part);
        if (!next || !next->IsDirectory()) {
            NoteError(next ? ENOTDIR : ENOENT);
            return false;
        }
        // Compared at each step by first cluster, not by path text. Moving "/a" to "/a/b" stops at
        // the first step, where "a" is the directory being moved; otherwise the tree would be cut
        // off from the root and hang from itself.
        if (entry->IsDirectory() && next->GetFirstCluster() == entry->GetFirstCluster()) {
            NoteError(EINVAL);
            return false;
        }
        target = *next;
    }
    // Within one directory a move is just a rename, or nothing at all without a new name. Unlike a
    // move to another directory, that rename may replace an existing target.
    if (target.GetFirstCluster() == source.FirstCluster())  // already there
        return newName.empty() || RenameFile(path, newName);

    auto destDir = Directory(target);
    if (!destDir) return false;
    CFATDirectory& dest = *destDir;
    const std::string movedName = newName.empty() ? entry->GetFileName() : newName;
    if (!newName.empty()) {
        if (!IsBareName(newName)) {
            NoteError(EINVAL);
            return false;
        }
        if (int error = NameError(newName)) {
            NoteError(error);
            return false;
        }
    }
    // A move never replaces: the caller would lose the entry it hit.
    if (dest.GetEntryFromName(movedName)) {
        NoteError(EEXIST);
        return false;
    }

    CFATFileObject* open = OpenObject(entry->Position());
    if (open && !open->WriteBack()) return false;
    CDirectoryEntry moved = open ? open->Entry() : *entry;
    uint8_t name11[11];
    uint8_t caseFlags = 0;
    if (!dest.GetShortName(movedName, name11, caseFlags)) return false;
    moved.SetShortName(name11, caseFlags);
    // As a rename: the new entry is durable before the old one goes.
    if (!dest.AppendEntry(moved, movedName)) return false;
    if (!SyncDevice() || !source.RemoveEntry(*entry)) {
        dest.RemoveEntry(moved);
        NoteError(EIO);
        return false;
    }
    MoveNumber(entry->Position(), moved.Position());
    if (moved.IsDirectory()) {
        auto movedDir = Directory(moved);
        // The ".." entry must name the new parent. By FAT convention it holds 0 for the root, even
        // on FAT32, where the root has a real cluster number.
        if (!movedDir || !movedDir->SetDotDot(target.IsRoot() ? 0 : target.GetFirstCluster())) return false;
    }
    if (open) {
        // Handles stay usable across the move: the file is registered under its new position, as
        // in RenameFile.
        m_open.erase(entry->Position());
        open->UpdateEntry(moved);
        m_open[moved.Position()] = open;
    }
    TouchDirectory(sourceEntry);
    TouchDirectory(target);
    return true;
}

bool CFATVolume::WriteEntry(const CDirectoryEntry& entry)
{
    if (!m_table || entry.IsRoot()) return false;
    const uint32_t cluster = entry.DirCluster();
    // A kept directory buffer must see the change, or its next write would undo it.
    for (auto& [key, c] : m_dirs)
        if (c.dir->HoldsCluster(cluster)) return c.dir->UpdateEntryInfo(entry);
    const uint64_t slotByte = static_cast<uint64_t>(entry.SlotIndex()) * 32;
    const uint32_t bps = m_boot.GetBytesPerSector();
    uint64_t unitBytes = m_boot.GetClusterBytes();
    // The FAT16 root is not made of clusters but is one fixed area, so that whole area is the
    // unit. FAT32 has no such area.
    if (cluster == fat::kFixedRoot) {
        if (m_boot.IsFat32()) return false;
        unitBytes = static_cast<uint64_t>(m_boot.GetRootSectors()) * bps;
        // Without this check, the modulo below would turn an index past the end of the root into a
        // slot near its start.
        if (slotByte + 32 > unitBytes) return false;
    }
    const uint64_t base = m_table->ConvertToSector(cluster);
    if (base == ~0ULL) return false;
    // The slot index counts from the start of the directory, while `cluster` is the one that holds
    // the slot, so only the remainder counts. With 4096-byte clusters and 512-byte sectors, slot
    // 150 is at byte 4800, which is 704 within its cluster: the second sector, byte 192.
    const uint64_t inUnit = slotByte % unitBytes;
    const uint64_t sector = base + inUnit / bps;
    std::vector<uint8_t> buf(bps);
    if (!ReadSectors(buf.data(), sector, 1)) return false;
    uint8_t* slot = buf.data() + inUnit % bps;
    // Only the sector that still holds this entry is rewritten.
    if (std::memcmp(slot, entry.Name11(), 11) != 0) return false;
    // The short name had to match, so this path can change attributes, times, size and cluster but
    // not the name. Renames add a new entry instead.
    std::memcpy(slot, entry.Raw(), 32);
    return WriteSectors(buf.data(), sector, 1);
}
