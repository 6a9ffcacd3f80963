#pragma once
// The application's one link to the disks and to the helper daemon: it watches disks come, go
// and get mounted, keeps the NTFS drives and the other drives in two tables, refuses the
// system's own mount of an NTFS drive and has the helper mount it read-write two seconds later,
// forwards the user's open, eject, check and erase requests to the helper over IPC, and hands the
// helper's progress reports to its delegate.
//
// Threads: disk events arrive on the watcher's thread; progress on the IPC server's thread; the
// blocking operations run wherever they are called (the *Async forms run them on the manager's
// drive workers, one lane per disk, and post the result to the main scheduler); delayed work is
// timed on the main scheduler. The tables are read as snapshots, under the manager's one lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DiskObject.h"
#include "DriveWorkers.h"
#include "DiskWatcher.h"
#include "IPCInvoker.h"
#include "IPCRemoteInvoker.h"
#include "ProgressTracker.h"
#include "SSDiskManagerDelegate.h"
#include "Scheduler.h"

class SSDiskManager {
public:
    // The integer every disk event passes on.
    enum EventType : int { MountApproval = 0, UnmountApproval = 1, DiskAppeared = 2, DiskDisappeared = 3 };

    static constexpr const char* kHelperConnection = "tarnwell_cn_c2s";
    static constexpr const char* kProgressConnection = "tarnwell_cn_s2c";
    static constexpr const char* kHelperClass = "CBDiskManager";
    static constexpr const char* kHelperIdentifier = "CBDiskManager_IPC_OBJ_ID_ROOT_DISKMANAGER";
    static constexpr const char* kClassName = "SSDiskManager";
    static constexpr const char* kIdentifier = "SSDiskManager_IPC_OBJ_ID_DISKMANAGER";
    // The status and text of a refused mount, as the system's mount-approval answer had them.
    static constexpr uint32_t kRefusalStatus = 0xF8DA0004;
    static constexpr const char* kRefusalText = "Forbidden";

    struct Options {
        std::string helperConnection = kHelperConnection;
        std::string progressConnection = kProgressConnection;
        IPCClientConfig client = DefaultClient();
        IPCServerConfig server = DefaultServer();
        // The automatic-mount setting, read at each appearance (ConfigureManager by default).
        std::function<bool()> autoMount;
        // The delay of the mount after an appearance or a refused system mount.
        platform::Scheduler::Duration mountDelay{2000};
        // How long an open's mark waits for the system's mount once the open answered 0.
        platform::Scheduler::Duration markLifetime{10000};
        // Told of every call to the helper (selector, name, result), on the calling thread.
        std::function<void(const std::string&, const std::string&, int64_t)> operationLog;

        // The helper serves the console user from root; only root may report progress.
        static IPCClientConfig DefaultClient();
        static IPCServerConfig DefaultServer();
    };

    // The process's manager over the real watcher and the main scheduler (MainScheduler.h),
    // made on first use; it lives until the process ends.
    static SSDiskManager& sharedManager();

    SSDiskManager(std::shared_ptr<platform::DiskWatcher> watcher, platform::Scheduler& main, Options options);
    ~SSDiskManager();
    SSDiskManager(const SSDiskManager&) = delete;
    SSDiskManager& operator=(const SSDiskManager&) = delete;

    // Snapshots of the tables, keyed by device name.
    std::map<std::string, DiskObject> dictNTFSDriveInfo() const;
    std::map<std::string, DiskObject> dictOtherDriveInfo() const;
    // Names whose next system mount is let through (an open of ours is under way).
    std::map<std::string, int> dictActionCheck() const;

    // Called after each change of the tables (true: a drive came or went) and after each
    // operation (false); on whichever thread that happened: the owner moves to its own.
    void setUpdateUIBlock(std::function<void(bool)> block);
    // Called after each disk event with the event type; its false to a mount approval also
    // refuses the mount.
    void setDiskChangedBlock(std::function<bool(const platform::DiskDescription&, int)> block);

    // Asked on the main scheduler before a delayed mount (after an appearance or a refused system
    // mount) is sent: false leaves the drive unmounted (a check or an erase runs on it).
    void setMountGate(std::function<bool(const std::string& bsdName)> gate);

    std::shared_ptr<SSDiskManagerDelegate> delegate() const;
    void setDelegate(std::shared_ptr<SSDiskManagerDelegate> delegate);

    // The helper's operations; each blocks until the helper answered (-1 when it could not be
    // reached, answered no number, or the drive's name is not a present block device).
    int64_t openDiskObj(const DiskObject& disk);
    int64_t mountDiskObj(const DiskObject& disk);
    int64_t ejectDiskObj(const DiskObject& disk);
    int64_t firstAidDiskObj(const DiskObject& disk);
    int64_t eraseDiskObj(const DiskObject& disk);
    int64_t unmountDiskObj(const DiskObject&) { return 0; }

    // The same on the drive workers: calls for one disk (a drive, or partitions of one disk, which
    // the helper serves one after the other anyway) run in the order asked, calls for different
    // disks side by side, so that a disk that stopped answering holds up only its own calls.
    // `done` (optional) gets the result on the main scheduler. The user interface uses these and
    // never waits for the helper.
    using Done = std::function<void(int64_t)>;
    void openDiskObjAsync(const DiskObject& disk, Done done = {});
    void mountDiskObjAsync(const DiskObject& disk, Done done = {});
    void ejectDiskObjAsync(const DiskObject& disk, Done done = {});
    void firstAidDiskObjAsync(const DiskObject& disk, Done done = {});
    void eraseDiskObjAsync(const DiskObject& disk, Done done = {});

    // The mount point and the name of a disk as an event described it; nothing for no disk or a
    // missing entry.
    static std::optional<std::string> mountPathForDiskRef(const platform::DiskDescription* disk);
    static std::optional<std::string> bsdnameForDiskRef(const platform::DiskDescription* disk);

    // What a progress sheet's tracker does through this manager: becomes its delegate, starts
    // checks and erases and mounts on the drive workers, and probes the drive after an erase.
    ProgressTracker::Hooks progressHooks();

    // The number of the latest filing (or removal) of `name`, 0 when never seen: a drive that went
    // and came back under the same name has a new one.
    uint64_t appearanceOf(const std::string& bsdName) const;
    // A drive record for a name, for operations on a drive not taken from a table.
    DiskObject diskObjectForName(const std::string& bsdName) const;
    // The watcher the drive records read from.
    std::shared_ptr<platform::DiskWatcher> watcher() const { return m_watcher; }
    DriveWorkers& workers() { return *m_workers; }
    // The workers' lane of a drive: its whole disk, as the watcher knows it (nothing is read).
    std::string laneOf(const std::string& bsdName) const;
    bool isServingProgress() const;

    // Served to the helper on "tarnwell_cn_s2c".
    void __updateProgress(int64_t code, const std::string& text);
    bool __progressContinue();

private:
    struct Filed {
        DiskObject disk;
        uint64_t appearance = 0;
    };

    // The drive records of one table, under the lock.
    std::map<std::string, DiskObject> snapshot(const std::map<std::string, Filed>& table) const;
    bool handleDrives(const platform::DiskDescription& disk, int type);
    bool callback(const platform::DiskDescription& disk, int type);
    int64_t call(const std::string& selector, const DiskObject& disk);
    bool isPresentName(const std::string& name) const;
    void scheduleMount(const std::string& name, uint64_t appearance);
    void runAsync(int64_t (SSDiskManager::*operation)(const DiskObject&), const DiskObject& disk, Done done);
    void notifyUI(bool drivesChanged);
    // Serves the progress connection unless it is served already: the user's runtime folder is
    // made by the helper, which may have started after the application.
    void ensureProgressServer();

    std::shared_ptr<platform::DiskWatcher> m_watcher;
    platform::Scheduler& m_main;
    Options m_options;

    mutable std::mutex m_mutex;
    std::map<std::string, Filed> m_ntfs, m_other;
    std::map<std::string, uint64_t> m_marks;          // name -> the mark's number
    std::map<std::string, uint64_t> m_appearances;    // name -> its latest filing or removal
    uint64_t m_nextNumber = 1;
    std::function<void(bool)> m_updateUIBlock;
    std::function<bool(const platform::DiskDescription&, int)> m_diskChangedBlock;
    std::function<bool(const std::string&)> m_mountGate;
    std::shared_ptr<SSDiskManagerDelegate> m_delegate;

    // Lets posted work find out that the manager is gone.
    std::shared_ptr<SSDiskManager*> m_alive;
    std::unique_ptr<IPCRemoteInvoker> m_client;
    mutable std::mutex m_serverMutex;
    std::unique_ptr<IPCInvoker> m_server;
    std::shared_ptr<IPCInvokable> m_endpoint;
    std::unique_ptr<DriveWorkers> m_workers;
};
