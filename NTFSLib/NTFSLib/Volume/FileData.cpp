// Opening files and reading their data.
#include <algorithm>
#include <new>

#include "Common/LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/FileHandle.h"
#include "Volume/FindHandle.h"
#include "Volume/NTFSVolume.h"

namespace {
bool ValidOpenPath(const unsigned short* path)
{
    if (!path || path[0] != kEnginePathSeparator)
        return false;
    int n = lstrlenW(path);
    if (n < 2 || path[n - 1] == kEnginePathSeparator)
        return false;
    for (int i = 0; i < n; ++i)
        if (path[i] == '*' || path[i] == '?')
            return false;
    return true;
}
} // namespace

bool CNTFSVolume::IsFileHandle(CFileHandle* handle)
{
    for (int i = 0;; ++i) {
        CChainElement* e = m_FileHandles.GetElement(i);
        if (!e)
            return false;
        if (e == handle)
            return true;
    }
}

CFileHandle* CNTFSVolume::CreateFile(const unsigned short* path, unsigned int attributes, unsigned int disposition,
                                     unsigned int access)
{
    if (!ValidOpenPath(path) || (attributes & FILE_ATTRIBUTE_DIRECTORY) || disposition < CREATE_NEW ||
        disposition > TRUNCATE_EXISTING) {
        m_iLastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    uint64_t parentRef = 0, unused = 0;
    std::vector<unsigned short> name;
    bool pattern = false;
    m_iLastError = LookupPath(path, &parentRef, &unused, &name, &pattern);
    if (m_iLastError)
        return nullptr;
    CDirectory* dir = nullptr;
    unsigned int err = ReferenceDirectory(static_cast<long long>(ReferenceRecord(parentRef)), &dir);
    if (err) {
        m_iLastError = err == ERROR_INVALID_PARAMETER ? ERROR_FILE_NOT_FOUND : err;
        return nullptr;
    }
    uint64_t ref = 0;
    DirectoryEntry entry;
    err = dir->LookupName(name.data(), static_cast<int>(name.size()), &ref, &entry);
    dir->Dereference();
    if (!err && static_cast<long long>(ReferenceRecord(ref)) < 12)
        err = ERROR_ACCESS_DENIED;
    if (err == ERROR_FILE_NOT_FOUND && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING) {
        // The creating dispositions: a new record named in its directory.
        CFullFileRecord* created = CreateNewFile(path, attributes, &parentRef, &name);
        if (!created)
            return nullptr;
        auto* made = new (std::nothrow) CFileHandle(created, this, access, parentRef, name);
        if (!made) {
            created->Dereference();
            m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        m_iLastError = 0;
        return made;
    }
    if (err) {
        m_iLastError = err;
        return nullptr;
    }
    if (disposition == CREATE_NEW) {
        m_iLastError = ERROR_FILE_EXISTS;
        return nullptr;
    }
    if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    CFullFileRecord* rec = nullptr;
    err = ReferenceFileRecordByReference(ref, &rec);
    if (err) {
        m_iLastError = err;
        return nullptr;
    }
    if (rec->IsDirectory()) {
        rec->Dereference();
        m_iLastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (entry.nameSpace == kNameSpaceDos) {
        // Opened by its 8.3 name; the handle still reports a long name when there is one.
        for (int i = 0;; ++i) {
            CAttribute* a = rec->GetAttribute(AttributeFileName, nullptr, 0, i);
            if (!a)
                break;
            const uint8_t* v;
            unsigned int len = a->GetResidentValue(&v);
            if (len >= kFileNameHeaderSize && ReferenceRecord(GetLe64(v)) == ReferenceRecord(parentRef) &&
                v[0x41] != kNameSpaceDos && kFileNameHeaderSize + 2u * v[0x40] <= len) {
                entry.name.resize(v[0x40]);
                for (int k = 0; k < v[0x40]; ++k)
                    entry.name[k] = GetLe16(v + 0x42 + 2 * k);
                break;
            }
        }
    }
    auto* handle = new (std::nothrow) CFileHandle(rec, this, access, parentRef, entry.name);
    if (!handle) {
        rec->Dereference();
        m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    m_iLastError = 0;
    return handle;
}

bool CNTFSVolume::ReadFile(CFileHandle* handle, void* buffer, int count, int* done)
{
    if (done)
        *done = 0;
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!(handle->m_uAccess & ACCESS_READ)) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    if (count < 0 || (!buffer && count > 0)) {
        m_iLastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    long long left = handle->m_lFileSize - handle->m_lFilePointer;
    unsigned int want = static_cast<unsigned int>(std::max<long long>(0, std::min<long long>(count, left)));
    unsigned int got = 0;
    if (want) {
        unsigned int err = handle->GetRecord()->GetAttributeData(AttributeData, nullptr, 0, handle->m_lFilePointer,
                                                                 want, buffer, &got);
        if (err) {
            m_iLastError = err;
            return false;
        }
    }
    handle->m_lFilePointer += got;
    if (done)
        *done = static_cast<int>(got);
    m_iLastError = 0;
    return true;
}

bool CNTFSVolume::WriteFile(CFileHandle* handle, void*, int, int* done)
{
    if (done)
        *done = 0;
    m_iLastError = IsFileHandle(handle) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    return false;
}

unsigned int CNTFSVolume::SetFilePointer(CFileHandle* handle, unsigned int* low, int* high, unsigned int method)
{
    if (!IsFileHandle(handle))
        return m_iLastError = ERROR_INVALID_HANDLE;
    if (!low || method > FILE_END)
        return m_iLastError = ERROR_INVALID_PARAMETER;
    long long distance = static_cast<long long>((static_cast<uint64_t>(high ? static_cast<uint32_t>(*high) : 0) << 32) |
                                                *low);
    long long size = handle->m_lFileSize, pos;
    if (method == FILE_BEGIN)
        pos = distance;
    else if (method == FILE_CURRENT)
        pos = handle->m_lFilePointer + distance;
    else
        pos = size - distance;
    pos = std::clamp<long long>(pos, 0, size);
    handle->m_lFilePointer = pos;
    *low = static_cast<unsigned int>(pos);
    if (high)
        *high = static_cast<int>(static_cast<uint64_t>(pos) >> 32);
    return m_iLastError = 0;
}

bool CNTFSVolume::GetFileSize(CFileHandle* handle, unsigned int* low, unsigned int* high)
{
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (low)
        *low = static_cast<unsigned int>(handle->m_lFileSize);
    if (high)
        *high = static_cast<unsigned int>(static_cast<uint64_t>(handle->m_lFileSize) >> 32);
    m_iLastError = 0;
    return true;
}

bool CNTFSVolume::CloseFileHandle(CFileHandle* handle)
{
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    handle->Dereference();
    m_iLastError = 0;
    return true;
}

bool CNTFSVolume::GetFileInfoByHandle(CFileHandle* handle, _FIND_FILE_DATA* data)
{
    if (!IsFileHandle(handle) || !data) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    FillFindData(handle->GetRecord(), handle->m_name.data(), static_cast<int>(handle->m_name.size()),
                 handle->m_uParent, data);
    data->nFileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(handle->m_lFileSize) >> 32);
    data->nFileSizeLow = static_cast<uint32_t>(handle->m_lFileSize);
    m_iLastError = 0;
    return true;
}
