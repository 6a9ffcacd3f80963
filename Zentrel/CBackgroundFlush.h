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
class CBackgroundFlush {
public:
    static constexpr std::chrono::milliseconds kDelay{500};

    ~CBackgroundFlush() { Stop(); }
    std::mutex& EngineLock() { return m_engine; }
    // A close wrote to `volume`: it is flushed within kDelay. Called holding EngineLock().
    void Request(IVolume* volume);
    // Flushes what was asked for at once and ends the thread. Called without EngineLock().
    void Stop();
    // Flushes that ran since the start, for tests.
    long long Count();

private:
    void Run();

    std::mutex m_engine;
    std::mutex m_state;
    std::condition_variable m_wake;
    std::thread m_thread;
    IVolume* m_volume = nullptr;
    bool m_pending = false;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_due;
    long long m_count = 0;
};
