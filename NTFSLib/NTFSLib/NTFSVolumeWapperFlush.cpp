// Flushing an open file or the whole volume through the adapter, without closing anything.
#include "NTFSVolumeWapper.h"

#include "Volume/FileHandle.h"

int CNTFSVolumeWapper::FlushFileBuffers(void* file)
{
    if (!m_pVolume || !m_pStorageWapper)
        return 0;
    bool ok = file ? m_pVolume->FlushFileHandle(static_cast<CFileHandle*>(file)) : m_pVolume->FlushVolume();
    // The device is flushed even after a failed write: what did reach it is kept.
    if (!m_pStorageWapper->Sync())
        ok = false;
    return ok ? 1 : 0;
}

int CNTFSVolumeWapper::WriteFileBuffers(void* file)
{
    if (!m_pVolume || !m_pStorageWapper || !file)
        return 0;
    return m_pVolume->FlushFileHandle(static_cast<CFileHandle*>(file)) ? 1 : 0;
}

int CNTFSVolumeWapper::BeginVolumeFlush()
{
    if (!m_pStorageWapper)
        return 0;
    const bool ok = m_pVolume && m_pVolume->FlushVolume();
    // Taken even after a failed write: what did reach the device is kept.
    m_pStorageWapper->BeginSync();
    return ok ? 1 : 0;
}

int CNTFSVolumeWapper::EndVolumeFlush()
{
    return m_pStorageWapper && m_pStorageWapper->EndSync() ? 1 : 0;
}
