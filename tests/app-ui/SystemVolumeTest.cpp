// Which partitions belong to the running system: the other-drive pane never offers them for
// erasing.
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "SystemVolume.h"

namespace {

platform::MountEntry Mount(dev_t device, const std::string& point) {
  platform::MountEntry entry;
  entry.device = device;
  entry.root = "/";
  entry.mountPoint = point;
  return entry;
}

TEST(SystemVolumeTest, MountsSwapAndHolders) {
  const dev_t mine = makedev(7, 3), other = makedev(7, 4);
  struct Row {
    const char* what;
    platform::SystemUse use;
    bool system;
  } rows[] = {
      {"not used", {}, false},
      {"mounted at /", {{Mount(mine, "/")}, {}, {}}, true},
      {"mounted at /boot/efi", {{Mount(mine, "/boot/efi")}, {}, {}}, true},
      {"mounted at /usr, /var, /home",
       {{Mount(mine, "/media/x"), Mount(mine, "/var")}, {}, {}}, true},
      {"mounted elsewhere", {{Mount(mine, "/media/stick"), Mount(mine, "/home/ann/stick")}, {}, {}}, false},
      {"another device at /", {{Mount(other, "/")}, {}, {}}, false},
      {"active swap", {{}, {mine}, {}}, true},
      {"another device's swap", {{}, {other}, {}}, false},
      {"held by dm-0 (LVM, RAID, dm-crypt)", {{}, {}, {"dm-0"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(platform::IsSystemVolume(mine, row.use), row.system);
  }
}

TEST(SystemVolumeTest, NamesThatAreNotDevicesAreNotSystemVolumes) {
  for (const char* name : {"", "../sda", "no-such-device-here", "sda/../../etc"})
    EXPECT_FALSE(platform::IsSystemVolume(std::string(name))) << name;
}

}  // namespace
