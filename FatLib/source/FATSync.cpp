// Making what was written durable without closing or unmounting.
#include "FATVolume.h"
#include "FATVolumeWapper.h"
#include "FileObject.h"

bool CFATVolume::SyncDevice()
{
    if (!m_device) return false;
    return m_sync.Sync(m_device);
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

int CFATVolumeWapper::BeginVolumeFlush()
{
    // Entries and the table are written with every change: nothing is pending but the device.
    m_volume.BeginSync();
    return m_volume.IsMounted() ? 1 : 0;
}

int CFATVolumeWapper::EndVolumeFlush() { return m_volume.EndSync() ? 1 : 0; }
