// Flushing an open file without closing it: what its close would write, written now.
#include "Common/Errors.h"
#include "Library/FullFileRecord.h"
#include "Volume/BitmapData.h"
#include "Volume/FileHandle.h"
#include "Volume/MFT.h"
#include "Volume/NTFSVolume.h"

bool CNTFSVolume::FlushFileHandle(CFileHandle* handle)
{
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (m_bReadOnly) {
        m_iLastError = 0;
        return true;
    }
    unsigned int err = 0;
    CFullFileRecord* rec = handle->GetRecord();
    if ((handle->m_uAccess & ACCESS_WRITE) && (handle->m_bModified || rec->IsDirty())) {
        long long access = handle->m_LastAccessTime, write = handle->m_LastWriteTime;
        rec->WriteLock();
        err = handle->UpdateDirectoryDesc(&access, handle->m_bModified ? &write : nullptr);
        rec->WriteUnlock();
        // A failed write leaves the handle modified, so that its close tries again.
        if (err == 0)
            handle->m_bModified = 0;
    }
    if (err == 0 && !FlushVolume())
        err = m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR;
    m_iLastError = err;
    return err == 0;
}

bool CNTFSVolume::FlushVolume()
{
    m_iLastError = 0;
    if (m_bReadOnly || !m_bMounted)
        return true;
    // Both write only what is unwritten: a window held dirty, a record changed in memory.
    unsigned int err = m_pMFT ? m_pMFT->Flush() : 0;
    if (err == 0 && m_pBitmap)
        err = m_pBitmap->Flush();
    m_iLastError = err;
    return err == 0;
}
