#pragma once
// What the mount service does when the NTFS engine meets a broken invariant, before the engine
// ends the process: the device's writes are made durable, the notifier program is started with
// the disk's BSD name and the event goes to syslog. The mount and check roads install it for
// the device they serve; the engine only calls it.
#include <string>

#include "IStorageDevice.h"

// Installs the hook for `device`; null keeps the hook but forgets the device (it is released).
void InstallNtfsFatalHook(IStorageDevice* device);
// The hook's work: flush, notifier, syslog, and a moment for the notifier to start.
void NTFS_FlushStorageDevice();
// "/dev/rdisk2s1" gives "disk2s1": the last path component without one leading "r".
std::string NtfsBsdNameFromPath(const char* path);
