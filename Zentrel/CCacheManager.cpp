/*
 * Serves sector reads from whole blocks held in memory and lets writes to those blocks wait there
 * until a background pass, flush(), eviction or destruction carries them to the device. Blocks
 * come in through read_sector; update_cache changes a block that is already held and answers false
 * otherwise, leaving the write to its caller. m_map finds a block by its first sector while m_list
 * keeps the order of use and owns the buffers, so both must change together under m_lock. The
 * background thread starts with the first valid update_cache after StartCache, and it sleeps on
 * its own mutex so that waiting does not hold up reads.
 */
#include "CCacheManager.h"

#include <chrono>
#include <cstring>

namespace {
// Holds a mutex_locker for a scope, so the early returns below cannot leave it locked. The mutex
// is not made recursive: code already under a Guard must call WriteBackLocked, not flush(), or it
// would lock twice.
class Guard {
public:
    explicit Guard(mutex_locker& lock) : m_lock(lock) { m_lock.lock(); }
    ~Guard() { m_lock.unlock(); }

private:
    mutex_locker& m_lock;
};
}  // namespace

CCacheManager::CCacheManager(IStorageDevice* device) : m_device(device) {}

CCacheManager::~CCacheManager()
{
    {
        // The flag changes under the sleep mutex, so the thread cannot test it, miss the
        // notification and then sleep on. The join comes before cleanup(), which empties the list
        // that the thread walks.
        std::lock_guard<std::mutex> sleep(m_sleepLock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    cleanup();
}

size_t CCacheManager::BlockBytes() const
{
    return static_cast<size_t>(MAX_CACHE_BLOCK_SIZE) * static_cast<size_t>(m_device->GetSectorSize());
}

size_t CCacheManager::BlockCount()
{
    Guard guard(m_lock);
    return m_list.size();
}

// Yields a buffer for one block; the caller holds m_lock. Once 128 blocks are held, the front one
// is written back if dirty and gives up its buffer, old bytes included. When that write fails the
// list grows past the limit with a new buffer, and null means memory ran out.
std::unique_ptr<unsigned char[]> CCacheManager::generate_cache_info(long long)
{
    if (m_list.size() >= MAX_CACHE_BLOCK_COUNT) {
        _TAG_CACHE_INFO& victim = m_list.front();
        if (victim.dirty && m_device->WriteSector(victim.buffer.get(), victim.start, victim.count))
            victim.dirty = false;
        if (!victim.dirty) {
            std::unique_ptr<unsigned char[]> buffer = std::move(victim.buffer);
            m_map.erase(victim.start);
            m_list.pop_front();
            return buffer;
        }
        // A block that cannot be written back stays cached, to be tried again later.
    }
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[BlockBytes()]);
}

bool CCacheManager::read_sector(long long blockStart, void* buffer, long long count)
{
    if (!m_device || blockStart < 0 || blockStart % MAX_CACHE_BLOCK_SIZE != 0 || count < 0 ||
        count > MAX_CACHE_BLOCK_SIZE)
        return false;
    const size_t sectorSize = static_cast<size_t>(m_device->GetSectorSize());
    Guard guard(m_lock);
    auto hit = m_map.find(blockStart);
    if (hit != m_map.end()) {
        memcpy(buffer, hit->second->buffer.get(), static_cast<size_t>(count) * sectorSize);
        // Splicing relinks the node without copying it, so the iterator kept in m_map stays valid.
        m_list.splice(m_list.end(), m_list, hit->second);
        return true;
    }
    long long available = m_device->GetTotalSectors() - blockStart;
    if (available <= 0)
        return false;
    std::unique_ptr<unsigned char[]> block = generate_cache_info(blockStart);
    if (!block)
        return false;
    // The last block may be short: on a device of 1000 sectors, block 768 reads 232 sectors and
    // the other 24 stay zero. A recycled buffer would otherwise show another block's bytes there.
    memset(block.get(), 0, BlockBytes());
    long long sectors = available < MAX_CACHE_BLOCK_SIZE ? available : MAX_CACHE_BLOCK_SIZE;
    if (!m_device->ReadSector(block.get(), blockStart, sectors))
        return false;
    memcpy(buffer, block.get(), static_cast<size_t>(count) * sectorSize);
    // The real sector count is kept with the block, so writing it back does not run past the end
    // of the device.
    m_list.push_back(_TAG_CACHE_INFO{blockStart, sectors, std::move(block), false});
    m_map[blockStart] = std::prev(m_list.end());
    return true;
}

bool CCacheManager::update_cache(long long sector, const void* data, long long count)
{
    if (!data || count <= 0 || count > MAX_CACHE_BLOCK_SIZE || sector < 0 || !m_device)
        return false;
    if (!m_thread.joinable())
        startup_bg_write_thread();
    const size_t sectorSize = static_cast<size_t>(m_device->GetSectorSize());
    const long long blockStart = sector - sector % MAX_CACHE_BLOCK_SIZE;
    const long long inside = sector % MAX_CACHE_BLOCK_SIZE;
    Guard guard(m_lock);
    auto hit = m_map.find(blockStart);
    if (hit == m_map.end())
        return false;
    long long sectors = MAX_CACHE_BLOCK_SIZE - inside < count ? MAX_CACHE_BLOCK_SIZE - inside : count;
    memcpy(hit->second->buffer.get() + static_cast<size_t>(inside) * sectorSize, data,
           static_cast<size_t>(sectors) * sectorSize);
    hit->second->dirty = true;
    return true;
}

void CCacheManager::startup_bg_write_thread()
{
    if (!m_started || m_thread.joinable())
        return;
    m_thread = std::thread(flush_thread_func, this);
}

// Sleeps 2 seconds once, then three times 1 second before each pass, so the first write-back comes
// about 5 seconds after the start. The sleep answers false as soon as the destructor sets
// m_stopping.
void CCacheManager::flush_thread_func(CCacheManager* manager)
{
    auto sleep = [manager](int seconds) {
        std::unique_lock<std::mutex> lock(manager->m_sleepLock);
        return !manager->m_wake.wait_for(lock, std::chrono::seconds(seconds), [manager] { return manager->m_stopping; });
    };
    if (!sleep(2))
        return;
    for (;;) {
        for (int i = 0; i < 3; ++i)
            if (!sleep(1))
                return;
        manager->flush_dirty_buffer();
    }
}

// The caller holds m_lock. One failed block does not stop the others; it stays dirty and the next
// pass tries it again.
bool CCacheManager::WriteBackLocked()
{
    bool ok = true;
    for (auto& block : m_list) {
        if (!block.dirty)
            continue;
        if (m_device->WriteSector(block.buffer.get(), block.start, block.count))
            block.dirty = false;
        else
            ok = false;
    }
    return ok;
}

bool CCacheManager::flush()
{
    Guard guard(m_lock);
    return WriteBackLocked();
}

void CCacheManager::cleanup()
{
    Guard guard(m_lock);
    // The map goes first because its iterators point into the list that is emptied below.
    m_map.clear();
    WriteBackLocked();
    m_list.clear();
}
