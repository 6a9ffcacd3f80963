#include "CBackgroundFlush.h"

#include "CDevLogs.h"

void CBackgroundFlush::StartLocked()
{
    if (!m_thread.joinable()) {
        m_stop = false;
        m_thread = std::thread([this] { Run(); });
    }
}

void CBackgroundFlush::Request(IVolume* volume)
{
    std::lock_guard<std::mutex> hold(m_state);
    if (volume == nullptr)
        return;
    // A flush already due serves this close too; waking the thread for it would cost a context
    // switch per close and change nothing.
    bool changed = false;
    if (!m_pending || m_volume != volume) {
        m_volume = volume;
        m_pending = true;
        m_due = std::chrono::steady_clock::now() + kDelay;
        changed = true;
    }
    StartLocked();
    if (changed)
        m_wake.notify_one();
}

void CBackgroundFlush::Wrote(IVolume* volume)
{
    if (volume == nullptr)
        return;
    // Cheap while nothing changes: one call and a comparison per operation.
    const unsigned long long writes = volume->DirtyWrites();
    if (writes == 0 || (writes == m_lastWrites && volume == m_settleVolume))
        return;
    m_lastWrites = writes;
    m_settleVolume = volume;
    m_lastWrite = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(m_state);
    if (m_stop && m_thread.joinable())
        return;
    StartLocked();
    if (!m_settleArmed) {
        m_settleArmed = true;
        m_wake.notify_one();
    }
}

void CBackgroundFlush::Stop()
{
    {
        std::lock_guard<std::mutex> hold(m_state);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> hold(m_state);
    m_settleArmed = false;
    // No operation runs now: the next mount starts afresh.
    m_settleVolume = nullptr;
    m_lastWrites = 0;
}

long long CBackgroundFlush::Count()
{
    std::lock_guard<std::mutex> hold(m_state);
    return m_count;
}

void CBackgroundFlush::Run()
{
    std::unique_lock<std::mutex> state(m_state);
    for (;;) {
        m_wake.wait(state, [this] { return m_stop || m_pending || m_settleArmed; });
        if (m_pending && !m_stop)
            m_wake.wait_until(state, m_due, [this] { return m_stop; });
        if (m_pending) {
            IVolume* volume = m_volume;
            m_pending = false;
            state.unlock();
            bool ok;
            {
                std::lock_guard<std::mutex> engine(m_engine);
                ok = volume->BeginVolumeFlush() != 0;
            }
            // The device flush needs no engine: the operations go on meanwhile.
            if (volume->EndVolumeFlush() == 0)
                ok = false;
            if (!ok)
                CDevLogs::Instance().WriteLog("flush of closed files failed.");
            state.lock();
            ++m_count;
        }
        if (m_stop)
            return;
        if (!m_settleArmed || m_pending)
            continue;
        // Settling waits for the volume to go idle: kSettleDelay after the last operation that
        // wrote (the operations note it under the engine lock, which this takes to look).
        state.unlock();
        std::chrono::steady_clock::time_point due;
        {
            std::lock_guard<std::mutex> engine(m_engine);
            due = m_lastWrite + kSettleDelay;
            if (std::chrono::steady_clock::now() >= due) {
                IVolume* volume = m_settleVolume;
                if (volume != nullptr && volume->DirtyWrites() != 0 && volume->SettleVolume() == 0)
                    CDevLogs::Instance().WriteLog("the volume could not be marked clean; it stays marked dirty.");
                // A failed settle is tried again only after the next write, not by every operation.
                m_lastWrites = volume != nullptr ? volume->DirtyWrites() : 0;
                state.lock();
                m_settleArmed = false;
                continue;
            }
        }
        state.lock();
        m_wake.wait_until(state, due, [this] { return m_stop || m_pending; });
    }
}
