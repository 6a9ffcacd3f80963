#include "NTFSVolumeWapper.h"

#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Common/Fatal.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"
#include "Notifier.h"
#include "Volume/FileHandle.h"
#include "Volume/FindHandle.h"

namespace {
IStorageDevice* g_lpNtfs_StorageDevice = nullptr;

void FatalHook(const char*, const char*, int, const char*)
{
    NTFS_FlushStorageDevice();
}
} // namespace

std::string NtfsBsdNameFromPath(const char* path)
{
    std::string p = path ? path : "";
    size_t slash = p.rfind('/');
    std::string bsd = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!bsd.empty() && bsd[0] == 'r')
        bsd.erase(0, 1);
    return bsd;
}

void NTFS_FlushStorageDevice()
{
    std::string bsd;
    if (g_lpNtfs_StorageDevice) {
        g_lpNtfs_StorageDevice->Flush();
        bsd = NtfsBsdNameFromPath(g_lpNtfs_StorageDevice->GetBSDName());
    }
    // Started with an argument vector, so no name needs quoting; the log keeps
    // the familiar command form.
    std::string notifier = platform::NotifierProgram();
    platform::StartNotifier(notifier, bsd.empty() ? nullptr : bsd.c_str());
    syslog(LOG_ERR, "ntfs-fuse: %s", (notifier + " " + bsd + " &").c_str());
    // Gives the notifier time to start before the process ends.
    sleep(1);
}

unsigned int CNTFSVolumeWapper::CStorageWapper::ReadSector(void* buffer, long long* first, int count, int* done,
                                                           _STORAGE_NOTIFICATION_BLOCK*)
{
    if (!m_pDevice->ReadSector(buffer, *first, count))
        return kStorageFailure;
    if (done)
        *done = count;
    return 0;
}

unsigned int CNTFSVolumeWapper::CStorageWapper::WriteSector(void* buffer, long long* first, int count, int* done,
                                                            _STORAGE_NOTIFICATION_BLOCK*)
{
    // Set first: a failed write may still have changed part of the medium.
    m_bUnsynced = true;
    if (!m_pDevice->WriteSector(buffer, *first, count))
        return kStorageFailure;
    if (done)
        *done = count;
    return 0;
}

void CNTFSVolumeWapper::CStorageWapper::GetVolumeProfile(_VOLUME_PROFILE* profile)
{
    profile->TotalSectors = static_cast<unsigned long long>(m_pDevice->GetTotalSectors());
    profile->SectorSize = static_cast<unsigned int>(m_pDevice->GetSectorSize());
    profile->Constant = 8;
}

IVolume* OpenNtfsVolume(IStorageDevice* device)
{
    if (!device)
        return nullptr;
    auto* adapter = new (std::nothrow) CNTFSVolumeWapper();
    if (!adapter)
        return nullptr;
    g_lpNtfs_StorageDevice = device;
    SetNtfsFatalHook(FatalHook);
    if (adapter->Mount(device))
        return adapter;
    delete adapter;
    return nullptr;
}

CNTFSVolumeWapper::~CNTFSVolumeWapper()
{
    g_lpNtfs_StorageDevice = nullptr;
    DropVolume();
    delete m_pStorageWapper;
}

void CNTFSVolumeWapper::DropVolume()
{
    if (m_pVolume && m_pVolume->IsMounted())
        m_pVolume->Umount();
    delete m_pVolume;
    m_pVolume = nullptr;
}

int CNTFSVolumeWapper::Mount(IStorageDevice* device)
{
    DropVolume();
    delete m_pStorageWapper;
    m_pStorageWapper = nullptr;
    if (!device)
        return 0;
    m_pStorageWapper = new (std::nothrow) CStorageWapper(device);
    if (!m_pStorageWapper)
        return 0;
    m_pVolume = new (std::nothrow) CNTFSVolume(m_pStorageWapper);
    if (!m_pVolume)
        return 0;
    if (!m_pVolume->Mount()) {
        delete m_pVolume;
        m_pVolume = nullptr;
        return 0;
    }
    return 1;
}

int CNTFSVolumeWapper::Umount()
{
    if (!m_pVolume)
        return 0;
    bool ok = m_pVolume->Umount();
    if (g_lpNtfs_StorageDevice && !g_lpNtfs_StorageDevice->Flush())
        ok = false;
    return ok ? 1 : 0;
}

int CNTFSVolumeWapper::GetFileInfoByHandle(void* file, _FIND_FILE_DATA* record)
{
    return m_pVolume && m_pVolume->GetFileInfoByHandle(static_cast<CFileHandle*>(file), record) ? 1 : 0;
}

void* CNTFSVolumeWapper::FindFirstFile(unsigned short* pattern, _FIND_FILE_DATA* record)
{
    if (!pattern || !record || !m_pVolume)
        return nullptr;
    return m_pVolume->FindFirstFile(pattern, record);
}

int CNTFSVolumeWapper::FindNextFile(void* find, _FIND_FILE_DATA* record)
{
    return m_pVolume && record && m_pVolume->FindNextFile(static_cast<CFindHandle*>(find), record) ? 1 : 0;
}

int CNTFSVolumeWapper::CloseFindHandle(void* find)
{
    return m_pVolume && m_pVolume->CloseFindHandle(static_cast<CFindHandle*>(find)) ? 1 : 0;
}

void* CNTFSVolumeWapper::CreateFile(unsigned short* path, unsigned int attributes, unsigned int disposition,
                                   unsigned int access)
{
    return m_pVolume ? m_pVolume->CreateFile(path, attributes, disposition, access) : nullptr;
}

int CNTFSVolumeWapper::Truncate(void* file, long long size)
{
    return m_pVolume && m_pVolume->TruncateFile(static_cast<CFileHandle*>(file), size) ? 1 : 0;
}

int CNTFSVolumeWapper::ReadFile(void* file, void* buffer, int count, int* done)
{
    return m_pVolume && m_pVolume->ReadFile(static_cast<CFileHandle*>(file), buffer, count, done) ? 1 : 0;
}

int CNTFSVolumeWapper::WriteFile(void* file, void* buffer, int count, int* done)
{
    return m_pVolume && m_pVolume->WriteFile(static_cast<CFileHandle*>(file), buffer, count, done) ? 1 : 0;
}

unsigned int CNTFSVolumeWapper::SetFilePointer(void* file, unsigned int* low, int* high, unsigned int method)
{
    return m_pVolume ? m_pVolume->SetFilePointer(static_cast<CFileHandle*>(file), low, high, method) : 0xFFFFFFFFu;
}

int CNTFSVolumeWapper::GetFileSize(void* file, unsigned int* low, unsigned int* high)
{
    return m_pVolume && m_pVolume->GetFileSize(static_cast<CFileHandle*>(file), low, high) ? 1 : 0;
}

int CNTFSVolumeWapper::CloseFileHandle(void* file)
{
    if (!m_pVolume)
        return 0;
    auto* handle = static_cast<CFileHandle*>(file);
    bool wrote = m_pVolume->IsFileHandle(handle) && handle->m_bModified;
    bool ok = m_pVolume->CloseFileHandle(handle);
    // What a close reports as done is on the medium when it returns; a flush of the handle
    // that already made it so leaves nothing to flush here.
    if (wrote && m_pStorageWapper && !m_pStorageWapper->Sync())
        ok = false;
    return ok ? 1 : 0;
}

int CNTFSVolumeWapper::RenameFile(unsigned short* path, unsigned short* newName)
{
    return m_pVolume && path && newName && m_pVolume->RenameFile(path, newName) ? 1 : 0;
}

int CNTFSVolumeWapper::MoveFileTo(unsigned short* path, unsigned short* targetDirectory)
{
    return m_pVolume && m_pVolume->MoveFileTo(path, targetDirectory) ? 1 : 0;
}

int CNTFSVolumeWapper::CreateDirectory(unsigned short* path, unsigned int attributes)
{
    return m_pVolume && path && m_pVolume->CreateDirectory(path, attributes) ? 1 : 0;
}

int CNTFSVolumeWapper::RemoveDirectory(unsigned short* path)
{
    return m_pVolume && path && m_pVolume->RemoveDirectory(path) ? 1 : 0;
}

int CNTFSVolumeWapper::DeleteFile(const unsigned short* path)
{
    return m_pVolume && path && m_pVolume->DeleteFile(path) ? 1 : 0;
}

int CNTFSVolumeWapper::UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write)
{
    if (!m_pVolume || !file || !access || !write)
        return 0;
    // The creation time takes the write time too.
    return m_pVolume->UpdateFileTime(static_cast<CFileHandle*>(file), write, write, access) ? 1 : 0;
}

unsigned int CNTFSVolumeWapper::GetClusterSize() const
{
    return m_pVolume ? m_pVolume->GetClusterSize() : 8;
}

unsigned long long CNTFSVolumeWapper::GetUsedClusterCount()
{
    if (!m_pVolume)
        return 0;
    unsigned long long used = m_pVolume->GetUsedClusterCount();
    // The bridge counts free space from the device's size; the sectors past
    // the last cluster (the backup boot sector at least) never hold data.
    const NtfsGeometry& g = m_pVolume->Geometry();
    if (m_pStorageWapper && g.clusterSize > 0) {
        long long deviceBytes = m_pStorageWapper->GetTotalSectors() * m_pStorageWapper->GetDeviceSectorSize();
        long long tail = deviceBytes - g.totalClusters * g.clusterSize;
        if (tail > 0)
            used += static_cast<unsigned long long>((tail + g.clusterSize - 1) / g.clusterSize);
    }
    return used;
}

int CNTFSVolumeWapper::GetRootFileInfo(_FIND_FILE_DATA* record)
{
    if (!m_pVolume || !record)
        return 0;
    CFullFileRecord* root = nullptr;
    if (m_pVolume->ReferenceFileRecord(kMftRecordRoot, &root) != 0)
        return 0;
    // The root is its own parent, under the name ".".
    const unsigned short dot[] = {'.'};
    m_pVolume->FillFindData(root, dot, 1, MakeReference(kMftRecordRoot, 0), record);
    root->Dereference();
    return 1;
}

int CNTFSVolumeWapper::GetVolLabel(unsigned short* buffer, unsigned int capacity)
{
    if (!buffer || capacity == 0 || !m_pVolume)
        return 0;
    return m_pVolume->GetVolLabel(buffer, capacity) ? 1 : 0;
}

int CNTFSVolumeWapper::CheckDisk()
{
    if (m_pVolume)
        m_pVolume->CheckDisk(this);
    return 0;
}
