#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "IVolume.h"

// Makes what closes wrote durable within a second without a device flush per close: a close
// writes the file to the device and asks for a flush; one flush of the whole volume, on a thread
// of its own, serves every close asked for in the last kDelay. The FUSE operations and this
// flush take turns on the volume through EngineLock(); the device flush itself runs without it.
// The same thread settles a volume that marks itself dirty while it changes: once nothing was
// written for kSettleDelay, the mark goes (IVolume::SettleVolume), so that a device pulled out
// a few seconds after the last change is found clean.
class CBackgroundFlush {
public:
    static constexpr std::chrono::milliseconds kDelay{500};
    static constexpr std::chrono::milliseconds kSettleDelay{2000};

    ~CBackgroundFlush() { Stop(); }
    std::mutex& EngineLock() { return m_engine; }
    // A close wrote to `volume`: it is flushed within kDelay. Called holding EngineLock().
    void Request(IVolume* volume);
    // After every operation on `volume`, holding EngineLock(): when the operation wrote while
    // the volume is marked dirty, the volume is settled kSettleDelay after its last write.
    void Wrote(IVolume* volume);
    // Flushes what was asked for at once and ends the thread; a settle still due is dropped (the
    // unmount that follows settles the volume). Called without EngineLock().
    void Stop();
    // Flushes that ran since the start, for tests.
    long long Count();

private:
    void Run();
    void StartLocked();

    std::mutex m_engine;
    std::mutex m_state;
    std::condition_variable m_wake;
    std::thread m_thread;
    IVolume* m_volume = nullptr;
    bool m_pending = false;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_due;
    long long m_count = 0;
    // Settling, seen from the operations (under EngineLock()): the volume's write count at the
    // last operation, and when it last changed.
    IVolume* m_settleVolume = nullptr;
    unsigned long long m_lastWrites = 0;
    std::chrono::steady_clock::time_point m_lastWrite;
    bool m_settleArmed = false;  // under m_state
};
