// The watcher's bookkeeping, driven through the scripted world: which events a sequence of
// device and mount changes gives.
#include <sys/sysmacros.h>

#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "AppCoreTestSupport.h"
#include "DiskEventTracker.h"
#include "FakeDiskWatcher.h"
#include "ProductMount.h"

using platform::DiskDescription;
using platform::FakeDiskWatcher;

namespace {

// A non-empty parent is what makes the disk a partition. The leaf flag is not set here, so the
// "whole" in an expected log comes from what the watcher works out from the parents it is given.
DiskDescription Disk(const std::string& name, unsigned minor, uint64_t size, const std::string& kind = "ntfs",
                     const std::string& parent = "")
{
    DiskDescription disk;
    disk.name = name;
    disk.device = makedev(7, minor);
    disk.mediaSize = size;
    disk.volumeKind = kind;
    disk.partition = !parent.empty();
    disk.parent = parent;
    disk.volumeName = "Label";
    return disk;
}

// Turns each callback into one line of text, so that a test can compare the order of events as
// well as the events themselves. The handlers hold a pointer to this object, so it must not be
// moved or copied away while a watcher may still call them.
struct Recorder {
    std::vector<std::string> log;
    std::set<std::string> refuse;  // names whose mounts are refused
    bool refuseProduct = true;     // answered for product mounts; must not matter

    platform::DiskWatcher::Handlers Handlers()
    {
        platform::DiskWatcher::Handlers h;
        h.appeared = [this](const DiskDescription& d) {
            // A disk with partitions gets " whole", and the kind comes last even when it is empty.
            // The expected strings for disks without a file system therefore end in a space, as in
            // "appeared sdb whole ".
            log.push_back("appeared " + d.name + (d.leaf ? "" : " whole") + " " + d.volumeKind);
        };
        h.disappeared = [this](const DiskDescription& d) { log.push_back("disappeared " + d.name); };
        h.mounted = [this](const DiskDescription& d, const platform::MountEntry& m) {
            // An empty name marks a product mount, which refuse cannot match. The set is looked up
            // at each call, so a test can change its answer between two steps.
            bool ok = d.name.empty() ? !refuseProduct : !refuse.count(d.name);
            // A product mount has no name to log, so its volume kind stands in for it, as in
            // "mounted osxfuse_ntfs" followed by the mount point.
            log.push_back("mounted " + (d.name.empty() ? d.volumeKind : d.name) + " " + m.mountPoint);
            return ok;
        };
        h.unmounted = [this](const DiskDescription& d, const platform::MountEntry& m) {
            log.push_back("unmounted " + (d.name.empty() ? d.volumeKind : d.name) + " " + m.mountPoint);
        };
        return h;
    }
};

struct Sequence {
    const char* title;
    // May be null for a world that starts empty. What it does happens before any handler is
    // installed, so it reaches the log only as far as the start itself reports it.
    std::function<void(FakeDiskWatcher&)> before;  // the world before the start
    std::set<std::string> refuse;
    std::function<void(FakeDiskWatcher&)> steps;
    std::vector<std::string> expected;
};

}  // namespace

TEST(DiskWatcher, EventSequences)
{
    ScratchDir base("tw-watch");
    ScopedEnv env("TARNWELL_MOUNT_BASE", base.path());
    // The mount point expected for loop3: the base folder from the environment variable, then the
    // user id, then the device's folder. It has to match what MountProduct uses, or the last
    // sequence's Unmount and expected log miss it.
    const std::string product3 = base.path() + "/" + std::to_string(getuid()) + "/vexorin_ntfs_loop3_";

    const Sequence sequences[] = {
        {"present at start: whole disks before partitions, empty devices and old mounts left alone",
         [](FakeDiskWatcher& w) {
             w.Attach(Disk("sdb", 16, 1 << 30, ""));
             w.Attach(Disk("sdb1", 17, 1 << 29, "ntfs", "sdb"));
             // Size 0 means no medium: the expected log has no line for loop0, and none for the
             // mount that was there before the start.
             w.Attach(Disk("loop0", 0, 0, ""));
             w.Mount("sdb1", "/media/old");
         },
         {},
         [](FakeDiskWatcher&) {},
         {"appeared sdb whole ", "appeared sdb1 ntfs"}},
        {"a loop device: attached empty, filled, emptied, removed",
         nullptr,
         {},
         [](FakeDiskWatcher& w) {
             w.Attach(Disk("loop3", 3, 0));
             w.Change(Disk("loop3", 3, 1 << 20));
             // Going back to size 0 already counts as disappearing, so the Detach that follows
             // adds no second line.
             w.Change(Disk("loop3", 3, 0));
             w.Detach("loop3");
         },
         {"appeared loop3 ntfs", "disappeared loop3"}},
        {"a new file system is a new disk; a new label is not",
         nullptr,
         {},
         [](FakeDiskWatcher& w) {
             w.Attach(Disk("loop3", 3, 1 << 20, "vfat"));
             DiskDescription relabelled = Disk("loop3", 3, 1 << 20, "vfat");
             relabelled.volumeName = "Other";
             w.Change(relabelled);
             w.Change(Disk("loop3", 3, 1 << 20, "ntfs"));
         },
         {"appeared loop3 vfat", "disappeared loop3", "appeared loop3 ntfs"}},
        {"partitions added later turn the disk into a whole disk; an unplugged disk loses its partitions first",
         nullptr,
         {},
         [](FakeDiskWatcher& w) {
             w.Attach(Disk("loop3", 3, 1 << 20, ""));
             // The first partition changes what loop3 is, which is told as a removal and a new
             // appearance. The partition's own line comes before that pair.
             w.Attach(Disk("loop3p1", 300, 1 << 19, "ntfs", "loop3"));
             w.Detach("loop3p1");
             // The disk goes before anything has settled, so it is not announced again as a disk
             // without partitions, and the later Settle adds nothing.
             w.Detach("loop3");
             w.Settle();
         },
         {"appeared loop3 ", "appeared loop3p1 ntfs", "disappeared loop3", "appeared loop3 whole ",
          "disappeared loop3p1", "disappeared loop3"}},
        {"a disk whose partitions were deleted and that stays is a disk without them once settled",
         [](FakeDiskWatcher& w) {
             w.Attach(Disk("loop3", 3, 1 << 20, ""));
             w.Attach(Disk("loop3p1", 300, 1 << 19, "ntfs", "loop3"));
         },
         {},
         [](FakeDiskWatcher& w) {
             w.Detach("loop3p1");
             // Losing the last partition does not change loop3 at once. Only here, with the disk
             // still present, does it disappear as whole and come back as a plain disk.
             w.Settle();
         },
         {"appeared loop3 whole ", "appeared loop3p1 ntfs", "disappeared loop3p1", "disappeared loop3",
          "appeared loop3 "}},
        {"lost events: a rescan finds what came, went and changed",
         [](FakeDiskWatcher& w) {
             w.Attach(Disk("loop3", 3, 1 << 20));
             w.Attach(Disk("loop4", 4, 1 << 20, "vfat"));
         },
         {},
         [](FakeDiskWatcher& w) {
             w.Detach("loop3", false);
             w.Change(Disk("loop4", 4, 1 << 20, "exfat"), false);
             w.Attach(Disk("loop5", 5, 1 << 20), false);
             // The false arguments above keep the three changes from being told one by one. The
             // rescan reports both removals first, then what is new, so loop4 disappears before
             // its exfat form appears.
             w.LoseEvents();
         },
         {"appeared loop3 ntfs", "appeared loop4 vfat", "disappeared loop3", "disappeared loop4",
          "appeared loop4 exfat", "appeared loop5 ntfs"}},
        {"a refused mount is ended and reported gone; an approved one stays; binds are not offered",
         [](FakeDiskWatcher& w) {
             w.Attach(Disk("loop3", 3, 1 << 20));
             w.Attach(Disk("loop4", 4, 1 << 20));
         },
         {"loop3"},
         [](FakeDiskWatcher& w) {
             EXPECT_FALSE(w.Mount("loop3", "/media/sys3"));
             EXPECT_TRUE(w.Mount("loop4", "/media/sys4"));
             // A second mount of a device already mounted is let through without a "mounted" line,
             // yet its end is logged. A mount of the unknown sdz9 gives no line at all.
             EXPECT_TRUE(w.Mount("loop4", "/media/bind4"));
             EXPECT_TRUE(w.Mount("sdz9", "/media/unknown"));
             w.Unmount("/media/bind4");
             // A failed ASSERT leaves only this lambda, which is enough to keep the index below
             // from reading an empty list; the log is still compared afterwards.
             ASSERT_EQ(w.Refused().size(), 1u);
             EXPECT_EQ(w.Refused()[0].mountPoint, "/media/sys3");
         },
         {"appeared loop3 ntfs", "appeared loop4 ntfs", "mounted loop3 /media/sys3", "unmounted loop3 /media/sys3",
          "mounted loop4 /media/sys4", "unmounted loop4 /media/bind4"}},
        {"the product's own mounts are reported without a name and never ended",
         [](FakeDiskWatcher& w) { w.Attach(Disk("loop3", 3, 1 << 20)); },
         {"loop3"},
         [&](FakeDiskWatcher& w) {
             // Both ways of refusing are set, loop3 in refuse and refuseProduct left true, and
             // still the mount must stay until the test itself unmounts it.
             w.MountProduct("loop3");
             EXPECT_TRUE(w.Refused().empty());
             w.Unmount(product3);
         },
         {"appeared loop3 ntfs", "mounted osxfuse_ntfs " + product3, "unmounted osxfuse_ntfs " + product3}},
    };

    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.title);
        // A new watcher and recorder for each row, so that no device, mount or log line carries
        // over to the next.
        FakeDiskWatcher watcher;
        Recorder recorder;
        recorder.refuse = sequence.refuse;
        if (sequence.before)
            sequence.before(watcher);
        watcher.Start(recorder.Handlers());
        sequence.steps(watcher);
        EXPECT_EQ(recorder.log, sequence.expected);
    }
}

// The kernel hands a freed mount id to the next mount, and the watcher may look at the table only
// after several changes: a mount under an id it saw before is still a new mount.
TEST(DiskWatcher, MountUnderAReusedIdIsANewMount)
{
    std::map<std::string, DiskDescription> devices{{"loop3", Disk("loop3", 3, 1 << 20)},
                                                   {"loop4", Disk("loop4", 4, 1 << 20)}};
    std::vector<platform::MountEntry> table;
    // Root "/" makes the entry a mount of the whole file system. Since the id is passed in,
    // entries of different devices can share one; a name missing from devices throws.
    auto entry = [&](int id, const std::string& name, const std::string& point) {
        platform::MountEntry m;
        m.id = id;
        m.parentId = 1;
        m.device = devices.at(name).device;
        m.root = "/";
        m.mountPoint = point;
        m.fsType = "fuseblk";
        m.source = "/dev/" + name;
        return m;
    };
    std::vector<std::string> ended;
    platform::DiskEventTracker::World world;
    world.listDevices = [&] {
        std::vector<std::string> names;
        for (const auto& [name, disk] : devices)
            names.push_back(name);
        return names;
    };
    world.describe = [&](const std::string& name) -> std::optional<DiskDescription> {
        auto it = devices.find(name);
        return it == devices.end() ? std::nullopt : std::optional<DiskDescription>(it->second);
    };
    // Gives the tracker a copy, so the unmount below can erase from the table while the tracker
    // still goes through its own list.
    world.readMounts = [&] { return table; };
    world.unmount = [&](const platform::MountEntry& m, const DiskDescription&) {
        ended.push_back(m.mountPoint);
        // Ending a mount takes it out of the table, as the kernel would, which leaves id 100 free
        // for the next entry.
        std::erase_if(table, [&](const platform::MountEntry& e) { return e.id == m.id; });
        return true;
    };
    Recorder recorder;
    recorder.refuse = {"loop3"};
    platform::DiskEventTracker tracker(world, recorder.Handlers());
    tracker.Begin();

    // Another device's mount came and went, and this one took its id, between two looks.
    table = {entry(100, "loop4", "/media/a")};
    tracker.MountsChanged();
    table = {entry(100, "loop3", "/media/b")};
    // The id is still 100 but the device and place differ, so this one look has to give the end of
    // loop4's mount and then the new mount of loop3, which is refused.
    tracker.MountsChanged();
    // The refused mount is ended; the same device is mounted again at the same place, under the
    // id just freed, before the watcher looks again.
    table = {entry(100, "loop3", "/media/b")};
    // Now id, device and place all equal those of the mount just ended. It must be offered and
    // refused again, which gives the second entry in ended.
    tracker.MountsChanged();
    recorder.refuse.clear();
    table = {entry(100, "loop3", "/media/b")};
    // With the refusal lifted, the same entry is offered a third time and stays.
    tracker.MountsChanged();
    // Nothing has changed since the last look, so this call must add no line: an approved mount is
    // reported once.
    tracker.MountsChanged();
    table.clear();
    tracker.MountsChanged();

    EXPECT_EQ(recorder.log, (std::vector<std::string>{
                                "appeared loop3 ntfs", "appeared loop4 ntfs", "mounted loop4 /media/a",
                                "unmounted loop4 /media/a", "mounted loop3 /media/b", "unmounted loop3 /media/b",
                                "mounted loop3 /media/b", "unmounted loop3 /media/b", "mounted loop3 /media/b",
                                "unmounted loop3 /media/b"}));
    EXPECT_EQ(ended, (std::vector<std::string>{"/media/b", "/media/b"}));
}
