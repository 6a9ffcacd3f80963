#pragma once
// The first FAT held in memory for the life of the mount. Every change is written through to
// every FAT copy before the operation returns, so the copies never disagree on disk.
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "FATBoot.h"
#include "IStorageDevice.h"

struct _CLUSTER_RUN {
    uint32_t first;
    uint32_t count;
};

class IFATTable {
public:
    virtual ~IFATTable() = default;
    virtual uint32_t GetUsedClusterCount() = 0;
    virtual uint32_t GetFreeClusterCount() = 0;
    // The entry of `cluster`, or 0xFFFFFFFF when `cluster` is outside the data area.
    virtual uint32_t GetNextCluster(uint32_t cluster) = 0;
    // First sector of `cluster` (kFixedRoot: the fixed root), or all ones.
    virtual uint64_t ConvertToSector(uint32_t cluster) = 0;
    // True for a data cluster number a chain may continue to.
    virtual bool IsClusterValid(uint32_t value) = 0;
    // Hands out exactly `count` clusters linked after `linkFrom` (an invalid value starts a new
    // chain), or nothing at all. False when they are not there or the FAT could not be written.
    virtual bool AllocateCluster(uint32_t linkFrom, uint32_t count, std::vector<_CLUSTER_RUN>& runs) = 0;
    virtual bool FreeClusterList(uint32_t first) = 0;
    // Links the chain end `last` to `next` (both valid clusters).
    virtual bool LinkCluster(uint32_t last, uint32_t next) = 0;
    // Keeps the first `keep` clusters of the chain (0 frees it all).
    virtual bool TruncateClusterList(uint32_t first, uint32_t keep) = 0;
    virtual uint32_t GetLastCluster(uint32_t first) = 0;
    // The chain from `first`, stopping at its end, at a loop or at an invalid entry.
    // `complete` tells whether it ended with an end-of-chain mark.
    virtual std::vector<uint32_t> GetChain(uint32_t first, bool* complete = nullptr) = 0;
    virtual uint32_t GetSectorPerCluster() = 0;
    virtual uint32_t GetAllocationHint() const = 0;
    virtual bool IsChanged() const = 0;
    // Whether entry 1 carries the clean-shutdown bit (FAT32 0x08000000, FAT16 0x8000), which
    // Windows and the checkers read as the volume's state: off, the volume is dirty.
    virtual bool IsMarkedClean() const = 0;
    // Sets or clears that bit, in memory and in the first sector of every FAT copy; each copy's
    // sector is read from the device and only the bit changes. No change hook runs.
    virtual bool WriteCleanMark(bool clean) = 0;
    // Whether a write of the FAT failed since the last call; the call clears it.
    virtual bool TakeWriteFailure() = 0;
    virtual void Release() = 0;
};

template <typename T>
class CFATTable : public IFATTable {
public:
    // `beforeChange` runs before every FAT write (the volume counts the device as written since
    // its last flush); a false answer stops the change.
    explicit CFATTable(std::function<bool()> beforeChange) : m_beforeChange(std::move(beforeChange)) {}

    bool Initialie(const CFATBoot* boot, IStorageDevice* device);

    uint32_t GetUsedClusterCount() override;
    uint32_t GetFreeClusterCount() override;
    uint32_t GetNextCluster(uint32_t cluster) override;
    uint64_t ConvertToSector(uint32_t cluster) override;
    bool IsClusterValid(uint32_t value) override;
    bool AllocateCluster(uint32_t linkFrom, uint32_t count, std::vector<_CLUSTER_RUN>& runs) override;
    bool FreeClusterList(uint32_t first) override;
    bool LinkCluster(uint32_t last, uint32_t next) override;
    bool TruncateClusterList(uint32_t first, uint32_t keep) override;
    uint32_t GetLastCluster(uint32_t first) override;
    std::vector<uint32_t> GetChain(uint32_t first, bool* complete) override;
    uint32_t GetSectorPerCluster() override { return m_pFATBoot ? m_pFATBoot->GetSectorsPerCluster() : 0; }
    uint32_t GetAllocationHint() const override { return m_hint; }
    bool IsChanged() const override { return m_changed; }
    bool IsMarkedClean() const override;
    bool WriteCleanMark(bool clean) override;
    bool TakeWriteFailure() override
    {
        const bool failed = m_writeFailed;
        m_writeFailed = false;
        return failed;
    }
    void Release() override { delete this; }

private:
    static constexpr uint32_t kEndOfChain = sizeof(T) == 2 ? 0xFFFF : 0x0FFFFFFF;
    static constexpr uint32_t kCleanBit = sizeof(T) == 2 ? 0x8000 : 0x08000000;
    uint32_t Entry(uint32_t cluster) const;
    uint32_t SectorOf(uint32_t cluster) const;
    void SetEntry(uint32_t cluster, uint32_t value, std::set<uint32_t>& dirty);
    bool WriteDirty(const std::set<uint32_t>& dirtySectors);
    // Writes FAT sectors in the order given, to every copy; numbers next to each other in the
    // list and on the device go down in one write.
    bool WriteOrdered(const std::vector<uint32_t>& sectors);
    bool FreeFrom(uint32_t start, bool keepFirst);
    void CountUsed();

    std::function<bool()> m_beforeChange;
    uint32_t m_hint = 2;
    uint32_t m_used = 0;
    bool m_counted = false;
    bool m_changed = false;
    bool m_writeFailed = false;
    IStorageDevice* m_device = nullptr;
    const CFATBoot* m_pFATBoot = nullptr;
    std::vector<T> m_lpTable;
    uint32_t m_maxCluster = 0;
};

extern template class CFATTable<uint16_t>;
extern template class CFATTable<uint32_t>;
