#pragma once
// Whether a device holds writes that no flush has made durable yet, and the flush that makes
// them so. Engines mark it on every write and flush through it, holding the engine's lock; the
// background flush may instead flush in two halves, BeginFlush under the engine's lock (no write
// is then under way) and EndFlush without it, so that calls on the volume go on while the device
// flushes. A write made meanwhile marks the device again for the next flush, and a Sync meanwhile
// waits for that flush to end before it answers, since it may rely on it.
#include <atomic>
#include <mutex>

#include "IStorageDevice.h"

class DeviceSync {
public:
    // Around every write, whatever its result: a failed write may still have changed the medium.
    void Wrote() { m_unsynced.store(true, std::memory_order_release); }
    // The device holds nothing unflushed (it was just flushed another way).
    void Clear() { m_unsynced.store(false, std::memory_order_release); }
    // Flushes `device` when anything was written since its last flush; true when all of that is
    // durable.
    bool Sync(IStorageDevice* device)
    {
        std::lock_guard<std::mutex> hold(m_flushing);
        return FlushTaken(device, m_unsynced.exchange(false, std::memory_order_acq_rel));
    }
    // The first half of a flush: takes what was written so far. EndFlush must follow on the same thread.
    void BeginFlush()
    {
        m_flushing.lock();
        m_taken = m_unsynced.exchange(false, std::memory_order_acq_rel);
    }
    // The second half: flushes what BeginFlush took; true when all of it is durable.
    bool EndFlush(IStorageDevice* device)
    {
        const bool ok = FlushTaken(device, m_taken);
        m_taken = false;
        m_flushing.unlock();
        return ok;
    }

private:
    bool FlushTaken(IStorageDevice* device, bool taken)
    {
        if (!taken)
            return true;
        if (device != nullptr && device->Flush())
            return true;
        m_unsynced.store(true, std::memory_order_release);
        return false;
    }

    std::atomic<bool> m_unsynced{false};
    bool m_taken = false;  // guarded by m_flushing
    std::mutex m_flushing;
};
