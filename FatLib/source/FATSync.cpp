// Making what was written durable without closing or unmounting.
#include "FATVolume.h"
#include "FATVolumeWapper.h"
#include "FileObject.h"

bool CFATVolume::SyncDevice()
{
    if (!m_device) return false;
    if (!m_unsynced) return true;
    if (!m_device->Flush()) return false;
    m_unsynced = false;
    return true;
}

int CFATVolumeWapper::FlushFileBuffers(void* file)
{
    if (!m_volume.IsMounted()) return 0;
    bool ok = true;
    if (file) {
        // The entry is written with every change already; one still pending goes now.
        ok = static_cast<CFATFileObject*>(file)->WriteBack();
        if (ok) m_written.erase(file);
    }
    return m_volume.SyncDevice() && ok;
}

int CFATVolumeWapper::WriteFileBuffers(void* file)
{
    if (!m_volume.IsMounted() || !file) return 0;
    if (!static_cast<CFATFileObject*>(file)->WriteBack()) return 0;
    m_written.erase(file);
    return 1;
}
