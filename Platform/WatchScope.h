#pragma once
// Which devices a disk watcher looks after. Everything by default; a test or a screenshot script
// limits the application and its helper to the devices it made itself, so that they never take
// over anyone else's drive on the same machine.
#include <functional>
#include <string>
#include <vector>

#include "BlockProbe.h"

namespace platform {

// The file behind a loop device, as the kernel names it ("" for any other device).
std::string LoopBackingFile(const std::string& name, const BlockProbeRoots& roots = {});

// Accepts a device when it, or the disk holding it, is one of `only`: a device name ("loop3"),
// an absolute path of an image file, which stands for the loop device over that file, or a
// folder's path ending in '/', which stands for the loop devices over the files below it. Empty:
// no limit (an empty function).
std::function<bool(const DiskDescription&)> OnlyDevices(std::vector<std::string> only,
                                                        const BlockProbeRoots& roots = {});

// The limit named by the environment variable TARNWELL_ONLY_DEVICES: names and image paths
// separated by ':'. Unset or empty: no limit.
std::function<bool(const DiskDescription&)> OnlyDevicesFromEnvironment();

}  // namespace platform
