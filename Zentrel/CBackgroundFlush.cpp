#include "CBackgroundFlush.h"

#include "CDevLogs.h"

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
    if (!m_thread.joinable()) {
        m_stop = false;
        m_thread = std::thread([this] { Run(); });
    }
    if (changed)
        m_wake.notify_one();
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
        m_wake.wait(state, [this] { return m_stop || m_pending; });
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
    }
}
