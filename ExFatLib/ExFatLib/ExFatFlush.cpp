// Making an open file, or the whole volume, durable without closing anything.
#include "CEXFatVolumeWapper.h"

int CEXFatVolumeWapper::FlushFileBuffers(void* file)
{
    if (!m_mounted) return false;
    if (m_volume.ro) return true;
    int rc = 0;
    if (file) {
        FileHandle* h = File(file);
        if (!h) return false;
        rc = exfat_flush_node(&m_volume, h->node);
    } else {
        rc = exfat_flush(&m_volume);
    }
    // The device is flushed even after a failed write: what did reach it is kept.
    bool committed = Commit();
    return rc == 0 && committed;
}

int CEXFatVolumeWapper::WriteFileBuffers(void* file)
{
    if (!m_mounted) return false;
    if (m_volume.ro) return true;
    FileHandle* h = File(file);
    if (!h) return false;
    h->writtenBack = exfat_flush_node(&m_volume, h->node) == 0 && exfat_flush_bitmap(&m_volume) == 0;
    return h->writtenBack;
}
