#pragma once
// The helper daemon's disk manager: serves open, mount, unmount, check and erase of a partition
// named by its kernel block name, and reports a check's or erase's output as progress. The five
// operations run on the IPC server's workers, several at once: calls naming the same disk (or a
// partition of it) run one after the other, so that a call waiting on one device holds up no
// call for another. Delayed work, tool output and disappearing disks are handled on the daemon's
// poll loop.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BlockProbe.h"
#include "DiskWatcher.h"
#include "HeldDevice.h"
#include "IPCInvokable.h"
#include "PollLoop.h"
#include "ProductMount.h"
#include "ToolRelay.h"

struct CBDiskManagerSettings {
    uid_t consoleUid = 0;
    gid_t consoleGid = 0;
    std::vector<gid_t> consoleGroups;  // the console user's supplementary groups
    std::string consoleName;           // the console user's login name ("" without an account)
    std::string stelvane;   // the mount service, beside the helper
    std::string formatter;  // mkntfs
    std::string opener;     // opens a folder for the user (xdg-open)
    // The devices the helper looks after, as its disk watcher does (all when unset): no call acts
    // on another.
    std::function<bool(const platform::DiskDescription&)> accept;
};

class CBDiskManager : public IPCInvokable {
public:
    // The identifier the application addresses it by on "tarnwell_cn_c2s".
    static constexpr const char* kIdentifier = "CBDiskManager_IPC_OBJ_ID_ROOT_DISKMANAGER";
    // The selectors peers may call.
    static const std::vector<std::string>& Selectors();

    CBDiskManager(CBDiskManagerSettings settings, platform::PollLoop& loop, const platform::DiskWatcher& disks,
                  ProgressSender& progress);

    // Every operation answers -1 for a missing name or one that is not a block device here. A
    // caller other than root gets -1 (nothing run, a line in the log) unless the disk is the
    // console user's (removable, hot-plugged, or a loop device over that user's own file) and
    // every mount that would end was made for that user, by the desktop or by us, or is the
    // system's read-only NTFS mount (not one made for another user). Root's programs (the mount
    // service, mkntfs, mount) run only from folders nobody but root can change.
    // Mounts the partition (unless a mount service serves the product's mount of it) and opens it
    // for the user one second later.
    int open(const std::optional<std::string>& bsdName);
    // 0 when the product has it mounted, read-write or read-only (also already), 16 when it stays
    // in use, else the mount service's exit status (-1 when that ended by a signal).
    int mountAsNTFS(const std::optional<std::string>& bsdName);
    // 0 once no mount of the partition is left in the mount table, else 16 (still in use). An
    // opening that open: scheduled is called off: nothing is mounted or opened for it afterwards.
    int unmountWithFlag(const std::optional<std::string>& bsdName, bool force);
    // 0 once the tool has been started; -1 when a check or an erase already runs there, or when
    // the partition stays in use (then after START, a busy note, END, unless a run of ours is
    // reporting elsewhere).
    int firstAid(const std::optional<std::string>& bsdName);
    int eraseNTFS(const std::optional<std::string>& bsdName);

    // The helper ends: a check or an erase still running is stopped (its tool ended and reaped).
    // Once neither the loop nor the server (and its workers) runs any more.
    void stopTools();

    // A disk went away: its mounts by the product (and the system mount the helper made) end,
    // detached when busy. On the loop's thread.
    void diskDisAppeared(const std::string& bsdName);

private:
    // While it lives, no other call naming the same disk runs (it waits for its turn).
    class DiskTurn {
    public:
        DiskTurn(CBDiskManager& manager, const std::optional<std::string>& bsdName);
        ~DiskTurn();
        DiskTurn(const DiskTurn&) = delete;
        DiskTurn& operator=(const DiskTurn&) = delete;

    private:
        CBDiskManager& m_manager;
        std::string m_key;
        std::shared_ptr<std::mutex> m_turn;
    };

    // The device held open (see HeldDevice) when the caller may have it acted on, else nullptr
    // (logged). Every action of the call goes to this device, and only while it is unchanged.
    using Held = std::shared_ptr<const platform::HeldDevice>;
    Held checkedForCaller(const std::optional<std::string>& bsdName);
    bool callerMayEndItsMounts(const std::string& name);
    // The path to run `program` by as root; nullopt (logged) when root must not run it.
    std::optional<std::string> rootProgram(const std::string& program) const;

    // The volume on the partition (its kind and label), read on a thread of its own: a device
    // that does not answer (a loop device over a file whose FUSE server hangs) holds that thread,
    // never the call's. `answered` is false (logged) when the look took too long, or when
    // too many earlier looks still wait on their devices.
    struct VolumeLook {
        bool answered = false;
        std::optional<platform::DiskDescription> disk;
    };
    VolumeLook lookAtVolume(const std::string& name);

    // The product's mount of the partition for the console user, read-write or read-only.
    std::optional<platform::ProductMount> productMountOf(const std::string& name) const;
    // The same while a mount service still serves it: a mount whose server died (killed, out of
    // memory) stays in the table, answering "Transport endpoint is not connected", until it is
    // ended. Only /proc is looked at, never the mount, whose server may not answer.
    std::optional<platform::ProductMount> servedProductMountOf(const std::string& name) const;
    int mountHeld(const Held& held);
    int mountVexorinNTFSVolume(const platform::HeldDevice& held, const std::string& stelvane);
    // Starts the system's read-only mount; `keep` lives until the mount program has ended.
    void mountNTFSVolumeAsRO(const Held& held, std::shared_ptr<const void> keep);
    void unmountVexorinNTFSVolume(const std::string& name, bool force);
    void unmountVolume(const std::string& name, bool force);
    void openNTFSVolume(const std::string& name, const std::vector<std::string>& session, uint64_t ejects);
    // A second after open: our mount is opened, or the system's read-only mount stands in once
    // the device is let go (up to `triesLeft` half seconds). Nothing happens once the partition
    // has been ejected since open: (its count of ejects is no longer `ejects`).
    void openOrFallBack(const Held& held, const std::vector<std::string>& session, int triesLeft, uint64_t ejects);

    // What an eject must know of the openings open: scheduled. Shared with the mount programs
    // still running for them, which may end after the manager.
    struct Openings {
        std::mutex mutex;
        std::condition_variable fallbackEnded;
        std::map<std::string, uint64_t> ejects;  // ejects asked for so far, per partition
        std::set<std::string> fallbacks;         // partitions whose system's mount is being made
    };
    // While it lives, the system's mount of a partition is under way for an opening.
    struct FallbackUnderWay;
    uint64_t ejectsOf(const std::string& name);
    bool ejectedSince(const std::string& name, uint64_t ejects);
    int startTool(const Held& held, platform::SpawnRequest request, bool relayErrors);
    void updateProgress(int code, const std::string& text) { m_progress.enqueue(code, text); }

    bool claim(const std::string& name);
    void release(const std::string& name);

    CBDiskManagerSettings m_settings;
    platform::PollLoop& m_loop;
    const platform::DiskWatcher& m_disks;
    ProgressSender& m_progress;
    std::mutex m_mutex;
    const std::shared_ptr<Openings> m_openings = std::make_shared<Openings>();
    std::set<std::string> m_toolsRunning;  // partitions a check or an erase runs on
    std::vector<std::weak_ptr<ToolRun>> m_runs;  // the tools started, for stopTools()
    // One lock per disk a call is under way for (or waits for); gone with its last call.
    std::mutex m_turnsMutex;
    std::map<std::string, std::shared_ptr<std::mutex>> m_turns;
    // Looks left waiting on devices that do not answer; with this many, no more are started.
    static constexpr int kMaxLooksUnderWay = 4;
    platform::DeviceLooks m_looks{kMaxLooksUnderWay};
};
