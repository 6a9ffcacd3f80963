#pragma once
#define FUSE_USE_VERSION 26
#include <fuse.h>

#include "IStorageDevice.h"
#include "IVolume.h"

// The FUSE bridge singleton. The mount and check sequences (MountSequence.cpp) fill the device and
// volume; the operations table and everything the operations need live in CFuseObject.cpp.
class CFuseObject {
public:
    static CFuseObject& Instance();

    // Mount and check sequences; they answer the process's exit status.
    int MountVolume(const char* device, const char* mountPoint, const char* volumeName, const char* password,
                    signed char readOnly);
    int FuseLoop(const char* mountPoint, const char* volumeName, const char* typeName, signed char readOnly);
    int CheckVolume(const char* device, const char* password);
    void SetArguments(int argc, char** argv)
    {
        m_argc = argc;
        m_argv = argv;
    }

    // Served by the bridge.
    const fuse_operations* Operations() const { return &m_operations; }
    void FlushOpenFiles();          // flushes every file object still in the open-file table
    void SetOpenFileCache(bool on); // the open-file table's write cache

    IVolume* GetVolume() const { return m_volume; }
    void SetVolume(IVolume* volume) { m_volume = volume; }
    IStorageDevice* GetDevice() const { return m_device; }

    static long long m_s_totalSectors;
    static int m_s_sectorSize;

private:
    CFuseObject();
    CFuseObject(const CFuseObject&) = delete;
    CFuseObject& operator=(const CFuseObject&) = delete;

    char m_devicePath[128] = {};
    char m_password[256] = {};
    fuse_operations m_operations{};
    IStorageDevice* m_device = nullptr;
    IVolume* m_volume = nullptr;
    int m_argc = 0;
    char** m_argv = nullptr;
};
