#pragma once
#include "IStorageDevice.h"
#include "IVolume.h"

// The FUSE bridge: a process-wide singleton that runs the mount and check sequences.
class CFuseObject {
public:
    static CFuseObject& Instance();
    int MountVolume(const char* device, const char* mountPoint, const char* volumeName, const char* password,
                    signed char readOnly);
    int CheckVolume(const char* device, const char* password);
    void SetArguments(int argc, char** argv);
};
