#include "CEXFatVolumeWapper.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CharConverter.h"
#include "IStorageDevice.h"

namespace {
// An engine path as the engine's UTF-8 path, however long; false when it does not convert.
bool to_utf8(const unsigned short* path, std::string& out)
{
    if (!path) return false;
    size_t units = 0;
    while (path[units]) units++;
    // A unit takes at most three bytes.
    std::vector<char> buffer(3 * units + 1);
    if (utf16_to_utf8(buffer.data(), path, buffer.size(), units) != 0) return false;
    out = buffer.data();
    return true;
}

std::string last_component(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The engine numbers errors as the system the format came from; this system's numbers differ.
int host_errno(int engineError)
{
    switch (engineError) {
    case EXFAT_ENOENT: return ENOENT;
    case EXFAT_ENOMEM: return ENOMEM;
    case EXFAT_EEXIST: return EEXIST;
    case EXFAT_ENOTDIR: return ENOTDIR;
    case EXFAT_EISDIR: return EISDIR;
    case EXFAT_EINVAL: return EINVAL;
    case EXFAT_ENOSPC: return ENOSPC;
    case EXFAT_EROFS: return EROFS;
    case EXFAT_ENAMETOOLONG: return ENAMETOOLONG;
    case EXFAT_ENOTEMPTY: return ENOTEMPTY;
    default: return EIO;
    }
}
}  // namespace

bool CEXFatVolumeWapper::Note(int rc)
{
    m_lastErrno = rc == 0 ? 0 : host_errno(-rc);
    return rc == 0;
}

bool CEXFatVolumeWapper::Fail(int error)
{
    m_lastErrno = error;
    return false;
}

CEXFatVolumeWapper::~CEXFatVolumeWapper()
{
    if (m_mounted) Umount();
}

int CEXFatVolumeWapper::GetVolumeType() const { return VOLUME_TYPE_EXFAT; }

int CEXFatVolumeWapper::Mount(IStorageDevice* device)
{
    if (m_mounted) Umount();
    // A device that refuses writes is served read-only rather than refused.
    if (exfat_mount(&m_volume, device, "ro_fallback") != 0) return false;
    m_mounted = true;
    return true;
}

void CEXFatVolumeWapper::CloseAll()
{
    for (CDirectoryIterator* find : m_finds) delete find;
    m_finds.clear();
    for (FileHandle* h : m_files) {
        exfat_put_node(&m_volume, h->node);
        delete h;
    }
    m_files.clear();
}

int CEXFatVolumeWapper::Umount()
{
    if (!m_mounted) return false;
    CloseAll();
    exfat_unmount(&m_volume);
    m_mounted = false;
    return true;
}

bool CEXFatVolumeWapper::Written()
{
    // Written, not flushed: a change of names is durable with the next fsync, the background
    // flush after the next close that wrote, or the unmount, as on the other engines.
    return m_volume.ro || exfat_flush_bitmap(&m_volume) == 0;
}

bool CEXFatVolumeWapper::Commit()
{
    if (m_volume.ro) return true;
    return exfat_flush_bitmap(&m_volume) == 0 && exfat_fsync(m_volume.dev.get()) == 0;
}

CEXFatVolumeWapper::FileHandle* CEXFatVolumeWapper::File(void* file) const
{
    auto* h = static_cast<FileHandle*>(file);
    return (h && m_files.count(h)) ? h : nullptr;
}

int CEXFatVolumeWapper::GetFileInfoByHandle(void*, _FIND_FILE_DATA*) { return false; }

void* CEXFatVolumeWapper::FindFirstFile(unsigned short* pattern, _FIND_FILE_DATA* record)
{
    if (!m_mounted || !record || !pattern) return nullptr;
    // A listing is a directory, the separator and a plain "*"; any other "*" is part of a name.
    std::vector<unsigned short> units(pattern, pattern + utf16_length(pattern));
    const bool listing = units.size() >= 2 && units.back() == u'*' && units[units.size() - 2] == kEnginePathSeparator;
    if (listing) units.resize(units.size() - (units.size() > 2 ? 2 : 1));
    units.push_back(0);
    std::string path;
    if (!to_utf8(units.data(), path)) return nullptr;
    auto* find = new (std::nothrow) CDirectoryIterator(&m_volume);
    if (!find) return nullptr;
    if (!find->FirstFile(path.c_str(), listing, record)) {
        delete find;
        return nullptr;
    }
    m_finds.insert(find);
    return find;
}

int CEXFatVolumeWapper::FindNextFile(void* find, _FIND_FILE_DATA* record)
{
    auto* it = static_cast<CDirectoryIterator*>(find);
    if (!it || !m_finds.count(it)) return false;
    return it->NextFile(record);
}

int CEXFatVolumeWapper::CloseFindHandle(void* find)
{
    auto* it = static_cast<CDirectoryIterator*>(find);
    if (!it || !m_finds.erase(it)) return false;
    delete it;
    return true;
}

void* CEXFatVolumeWapper::CreateFile(unsigned short* path, unsigned int, unsigned int disposition, unsigned int)
{
    std::string p;
    if (!m_mounted || !to_utf8(path, p)) {
        Fail(m_mounted ? EINVAL : EIO);
        return nullptr;
    }
    exfat_node* node = nullptr;
    int found = exfat_lookup(&m_volume, &node, p.c_str());
    if (found != 0) {
        if ((disposition & 3) == 3 || found != -EXFAT_ENOENT) {
            Note(found);
            return nullptr;
        }
        int rc = exfat_mknod(&m_volume, p.c_str());
        // Written, not flushed: the new name is durable with the close or fsync that follows.
        bool committed = m_volume.ro || exfat_flush_bitmap(&m_volume) == 0;
        if (!Note(rc))
            return nullptr;
        if (!committed || exfat_lookup(&m_volume, &node, p.c_str()) != 0) {
            Fail(EIO);
            return nullptr;
        }
    }
    auto* h = new (std::nothrow) FileHandle;
    if (!h) {
        exfat_put_node(&m_volume, node);
        Fail(ENOMEM);
        return nullptr;
    }
    h->node = node;
    h->changed = found != 0;
    m_files.insert(h);
    return h;
}

int CEXFatVolumeWapper::Truncate(void* file, long long size)
{
    FileHandle* h = File(file);
    if (!h || size < 0) return Fail(EINVAL);
    h->writtenBack = false;
    h->changed = true;
    return Note(exfat_truncate(&m_volume, h->node, uint64_t(size), false));
}

int CEXFatVolumeWapper::ReadFile(void* file, void* buffer, int count, int* done)
{
    FileHandle* h = File(file);
    if (done) *done = 0;
    if (!h || !buffer || count < 0) return Fail(EINVAL);
    ssize_t rc = exfat_generic_pread(&m_volume, h->node, buffer, size_t(count), int64_t(h->position));
    if (rc <= 0) return Fail(EIO);
    h->position += uint64_t(rc);
    if (done) *done = int(rc);
    return true;
}

int CEXFatVolumeWapper::WriteFile(void* file, void* buffer, int count, int* done)
{
    FileHandle* h = File(file);
    if (done) *done = 0;
    if (!h || !buffer || count < 0) return Fail(EINVAL);
    h->writtenBack = false;
    h->changed = true;
    ssize_t rc = exfat_generic_pwrite(&m_volume, h->node, buffer, size_t(count), int64_t(h->position));
    if (rc < 0) return Note(int(rc));
    if (rc == 0) return Fail(EIO);
    h->position += uint64_t(rc);
    if (done) *done = int(rc);
    return true;
}

unsigned int CEXFatVolumeWapper::SetFilePointer(void* file, unsigned int* low, int* high, unsigned int method)
{
    FileHandle* h = File(file);
    if (!h) {
        Fail(EINVAL);
        return 2;
    }
    uint64_t distance = (uint64_t(high ? uint32_t(*high) : 0) << 32) | (low ? *low : 0);
    switch (method) {
    case 0: h->position = distance; break;
    case 1: h->position += distance; break;
    case 2: h->position = h->node->size - distance; break;
    default: break;
    }
    if (h->position != distance) {
        Fail(EINVAL);
        return 2;
    }
    return 0;
}

int CEXFatVolumeWapper::GetFileSize(void* file, unsigned int* low, unsigned int* high)
{
    FileHandle* h = File(file);
    if (!h) return false;
    if (low) *low = uint32_t(h->node->size);
    if (high) *high = uint32_t(h->node->size >> 32);
    return true;
}

int CEXFatVolumeWapper::CloseFileHandle(void* file)
{
    FileHandle* h = File(file);
    if (!h) return false;
    m_files.erase(h);
    // What was changed through the handle reaches the medium before the close answers. A handle
    // that only read leaves the device alone: its access time waits for the next flush.
    int rc = m_volume.ro ? 0 : exfat_flush_node(&m_volume, h->node);
    exfat_put_node(&m_volume, h->node);
    const bool writtenBack = h->writtenBack;
    const bool changed = h->changed;
    delete h;
    bool committed = !changed || m_volume.ro ? true
                     : writtenBack           ? exfat_flush_bitmap(&m_volume) == 0
                                             : Commit();
    return rc == 0 && committed;
}

int CEXFatVolumeWapper::RenameFile(unsigned short* path, unsigned short* newName)
{
    std::string from, name;
    if (!m_mounted) return Fail(EIO);
    if (!to_utf8(path, from) || !to_utf8(newName, name)) return Fail(EINVAL);
    size_t slash = from.find_last_of('/');
    if (slash == std::string::npos || name.find('/') != std::string::npos) return Fail(EINVAL);
    std::string new_path = from.substr(0, slash + 1) + name;
    int rc = exfat_rename(&m_volume, from.c_str(), new_path.c_str());
    bool committed = Written();
    return Note(rc) && (committed || Fail(EIO));
}

int CEXFatVolumeWapper::MoveFileTo(unsigned short* path, unsigned short* targetDirectory)
{
    std::string from, target;
    if (!m_mounted) return Fail(EIO);
    if (!to_utf8(path, from) || !to_utf8(targetDirectory, target)) return Fail(EINVAL);
    std::string new_path(target);
    if (new_path.empty() || new_path.back() != '/') new_path += '/';
    new_path += last_component(from);
    int rc = exfat_rename(&m_volume, from.c_str(), new_path.c_str());
    bool committed = Written();
    return Note(rc) && (committed || Fail(EIO));
}

int CEXFatVolumeWapper::MoveFileAs(unsigned short* path, unsigned short* targetDirectory, unsigned short* newName)
{
    std::string from, target, name;
    if (!m_mounted) return Fail(EIO);
    if (!to_utf8(path, from) || !to_utf8(targetDirectory, target) || !to_utf8(newName, name)) return Fail(EINVAL);
    if (name.empty() || name.find('/') != std::string::npos) return Fail(EINVAL);
    std::string new_path(target);
    if (new_path.empty() || new_path.back() != '/') new_path += '/';
    new_path += name;
    // The target name must be free: replacing is the caller's step.
    exfat_node* there = nullptr;
    if (exfat_lookup(&m_volume, &there, new_path.c_str()) == 0) {
        exfat_put_node(&m_volume, there);
        return Fail(EEXIST);
    }
    int rc = exfat_rename(&m_volume, from.c_str(), new_path.c_str());
    bool committed = Written();
    return Note(rc) && (committed || Fail(EIO));
}

int CEXFatVolumeWapper::CreateDirectory(unsigned short* path, unsigned int)
{
    std::string p;
    if (!m_mounted) return Fail(EIO);
    if (!to_utf8(path, p)) return Fail(EINVAL);
    int rc = exfat_mkdir(&m_volume, p.c_str());
    bool committed = Written();
    return Note(rc) && (committed || Fail(EIO));
}

int CEXFatVolumeWapper::RemoveDirectory(unsigned short* path)
{
    std::string p;
    exfat_node* node;
    if (!m_mounted) return Fail(EIO);
    if (!to_utf8(path, p)) return Fail(EINVAL);
    if (!Note(exfat_lookup(&m_volume, &node, p.c_str()))) return false;
    int rc = exfat_rmdir(&m_volume, node);
    exfat_put_node(&m_volume, node);
    bool committed = Written();
    return Note(rc) && (committed || Fail(EIO));
}

int CEXFatVolumeWapper::DeleteFile(const unsigned short* path)
{
    std::string p;
    exfat_node* node;
    if (!m_mounted) return Fail(EIO);
    if (!to_utf8(path, p)) return Fail(EINVAL);
    if (!Note(exfat_lookup(&m_volume, &node, p.c_str()))) return false;
    int rc = exfat_unlink(&m_volume, node);
    exfat_put_node(&m_volume, node);
    bool committed = Written();
    return Note(rc) && (committed || Fail(EIO));
}

int CEXFatVolumeWapper::SetFileAttributes(unsigned short* path, unsigned int attributes)
{
    std::string p;
    exfat_node* node;
    if (!m_mounted) return Fail(EIO);
    if (!to_utf8(path, p)) return Fail(EINVAL);
    if (m_volume.ro) return Fail(EROFS);
    if (!Note(exfat_lookup(&m_volume, &node, p.c_str()))) return false;
    const uint32_t readOnly = (attributes & FILE_ATTRIBUTE_READONLY) ? EXFAT_ATTRIB_RO : 0;
    int rc = 0;
    if (node == m_volume.root) {
        rc = -EXFAT_EINVAL;  // the root has no entry to hold attributes
    } else if ((node->flags & EXFAT_ATTRIB_RO) != readOnly) {
        node->flags = (node->flags & ~uint32_t(EXFAT_ATTRIB_RO)) | readOnly | EXFAT_ATTRIB_DIRTY;
        rc = exfat_flush_node(&m_volume, node);
    }
    exfat_put_node(&m_volume, node);
    bool committed = Written();
    return Note(rc) && (committed || Fail(EIO));
}

unsigned int CEXFatVolumeWapper::GetClusterSize() const { return m_mounted ? m_volume.cluster_size : 512; }

unsigned long long CEXFatVolumeWapper::GetUsedClusterCount()
{
    return m_mounted ? exfat_count_used_clusters(&m_volume) : 0;
}

int CEXFatVolumeWapper::GetVolLabel(unsigned short* buffer, unsigned int capacity)
{
    if (!m_mounted || !buffer || capacity < 64) return false;
    return UTF8ToUTF16(m_volume.label, buffer, int(capacity)) >= 0;
}

int CEXFatVolumeWapper::GetRootFileInfo(_FIND_FILE_DATA* record)
{
    if (!m_mounted || !record || !m_volume.root || (m_volume.root->mtime == 0 && m_volume.root->atime == 0)) return 0;
    memset(record, 0, sizeof *record);
    record->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    if (m_volume.root->mtime != 0) record->ftLastWriteTime = ExFatFileTime(m_volume.root->mtime, m_volume.root->mtime_cs);
    if (m_volume.root->atime != 0) record->ftLastAccessTime = UnixSecondsToFileTime(m_volume.root->atime);
    return 1;
}

int CEXFatVolumeWapper::UpdateDirectoryTime(unsigned short* path, _FILETIME* access, _FILETIME* write)
{
    std::string p;
    exfat_node* node;
    if (!m_mounted) return Fail(EIO);
    if (!to_utf8(path, p)) return Fail(EINVAL);
    if (m_volume.ro) return Fail(EROFS);
    if (!Note(exfat_lookup(&m_volume, &node, p.c_str()))) return false;
    int rc = 0;
    if (!(node->flags & EXFAT_ATTRIB_DIR)) {
        rc = -EXFAT_ENOTDIR;
    } else {
        // The root has no entry set: its times stay in memory while mounted.
        const timespec tv[2] = {access ? FileTimeToTimespec(*access) : timespec{node->atime, 0},
                                write ? FileTimeToTimespec(*write) : timespec{node->mtime, node->mtime_cs * 10000000L}};
        exfat_utimes(node, tv);
        rc = exfat_flush_node(&m_volume, node);
    }
    exfat_put_node(&m_volume, node);
    bool committed = Written();
    return Note(rc) && (committed || Fail(EIO));
}

int CEXFatVolumeWapper::UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write)
{
    FileHandle* h = File(file);
    if (!h) return Fail(EINVAL);
    if (m_volume.ro) return Fail(EROFS);
    h->writtenBack = false;
    h->changed = true;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec tv[2] = {access ? FileTimeToTimespec(*access) : now, write ? FileTimeToTimespec(*write) : now};
    exfat_utimes(h->node, tv);
    return true;
}

int CEXFatVolumeWapper::CheckDisk() { return 0; }

bool CEXFatVolumeWapper::IsVolumeDirty() const { return false; }
