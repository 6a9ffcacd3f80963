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

int CEXFatVolumeWapper::BeginVolumeFlush()
{
    if (!m_mounted || m_volume.ro) return m_mounted;
    const bool ok = exfat_flush(&m_volume) == 0 && exfat_flush_bitmap(&m_volume) == 0;
    // Taken even after a failed write: what did reach the device is kept.
    m_volume.dev->sync.BeginFlush();
    m_flushBegun = true;
    return ok;
}

int CEXFatVolumeWapper::EndVolumeFlush()
{
    if (!m_flushBegun) return m_mounted;
    m_flushBegun = false;
    return m_volume.dev->sync.EndFlush(m_volume.dev->device);
}

int CEXFatVolumeWapper::SettleVolume()
{
    if (!m_mounted) return true;
    return exfat_settle(&m_volume) == 0;
}
