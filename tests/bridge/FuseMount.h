#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "CFuseObject.h"

class MemoryVolume;

// Serves a volume through CFuseObject's operations on a fresh temporary mount point, from a
// thread of the test process. The destructor unmounts even after a failed test, and a new mount
// first clears mounts that earlier crashed test processes left behind.
class FuseMount {
public:
    explicit FuseMount(MemoryVolume* volume, bool readOnly = false, long long totalSectors = 1 << 19);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Whether this machine lets the test process serve FUSE at all.
    static bool Available();
    bool Mounted() const { return m_fuse != nullptr; }
    const std::string& Root() const { return m_root; }
    std::string operator/(const std::string& relative) const { return m_root + "/" + relative; }
    // Unmounts; with `command` through "fusermount -u" as a user would. True when the serving loop ended.
    bool Unmount(bool command = false);

private:
    static void ClearStaleMounts();

    MemoryVolume* m_volume = nullptr;
    std::string m_root;
    fuse_chan* m_channel = nullptr;
    fuse* m_fuse = nullptr;
    std::thread m_loop;
    std::shared_ptr<std::atomic<bool>> m_loopDone = std::make_shared<std::atomic<bool>>(false);
};
