#pragma once
#include <pthread.h>

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "IStorageDevice.h"

constexpr long long MAX_CACHE_BLOCK_SIZE = 256;  // sectors per cache block
constexpr size_t MAX_CACHE_BLOCK_COUNT = 128;

class none_copyable {
protected:
    none_copyable() = default;
    ~none_copyable() = default;
    none_copyable(const none_copyable&) = delete;
    none_copyable& operator=(const none_copyable&) = delete;
};

class mutex_locker : none_copyable {
public:
    mutex_locker() { pthread_mutex_init(&m_mutex, nullptr); }
    virtual ~mutex_locker() { pthread_mutex_destroy(&m_mutex); }
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

struct _TAG_CACHE_INFO {
    long long start = 0;
    long long count = 0;
    std::unique_ptr<unsigned char[]> buffer;
    bool dirty = false;
};

// Whole 256-sector blocks of a device kept in least-recently-used order; cached blocks
// take writes (written back later), everything else passes straight to the device.
class CCacheManager {
public:
    explicit CCacheManager(IStorageDevice* device);
    ~CCacheManager();
    CCacheManager(const CCacheManager&) = delete;
    CCacheManager& operator=(const CCacheManager&) = delete;

    void StartCache() { m_started = true; }
    bool read_sector(long long blockStart, void* buffer, long long count);
    bool update_cache(long long sector, const void* data, long long count);
    bool flush();  // false when a dirty block could not be written back
    bool flush_dirty_buffer() { return flush(); }
    size_t BlockCount();

private:
    using BlockList = std::list<_TAG_CACHE_INFO>;
    std::unique_ptr<unsigned char[]> generate_cache_info(long long blockStart);
    void startup_bg_write_thread();
    static void flush_thread_func(CCacheManager* manager);
    bool WriteBackLocked();
    void cleanup();
    size_t BlockBytes() const;

    bool m_started = false;
    mutex_locker m_lock;
    bool m_stopping = false;
    std::mutex m_sleepLock;  // only for the thread's sleeps, so the destructor need not wait them out
    std::condition_variable m_wake;
    std::thread m_thread;
    IStorageDevice* m_device;
    std::map<long long, BlockList::iterator> m_map;
    BlockList m_list;  // oldest first
};
