/*
 * Makes a disk image with a shell formatter, opens it with an engine and serves it through FUSE,
 * then lets an outside tool check it. Make must succeed before Mount, which stacks device, volume
 * and mount in that order. Close takes them down in reverse, and Mount, Check and the destructor
 * all call it first, so a stack left half built by a failed Mount is cleared there. The temporary
 * folder is kept across repeated Make calls and goes with the object.
 */
#include "EngineVolume.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "CFuseFileManager.h"

const EngineKind kEngineKinds[4] = {
    {"fat16", "mkfs.fat -F 16 -n BRIDGE %s >/dev/null", OpenFATVolume, 32ll << 20, "fsck.fat -n %s"},
    {"fat32", "mkfs.fat -F 32 -n BRIDGE %s >/dev/null", OpenFATVolume, 64ll << 20, "fsck.fat -n %s"},
    {"exfat", "mkfs.exfat -L BRIDGE %s >/dev/null", OpenEXFATVolume, 32ll << 20, "fsck.exfat -n %s"},
    {"ntfs", "mkntfs -F -q -Q -L BRIDGE %s >/dev/null 2>&1", OpenNtfsVolume, 64ll << 20, "ntfsfix -n %s"},
};

EngineVolume::~EngineVolume()
{
    Close();
    if (!m_work.empty())
        std::system(("rm -rf '" + m_work + "'").c_str());
}

bool EngineVolume::Make(const char* format, long long bytes)
{
    char pattern[] = "/tmp/tw-bridge-image-XXXXXX";
    if (m_work.empty()) {
        if (mkdtemp(pattern) == nullptr)
            return false;
        m_work = pattern;
    }
    m_image = m_work + "/volume.img";
    // Starts again from an empty file, so nothing of an earlier image shows through the new
    // format.
    unlink(m_image.c_str());
    std::ofstream(m_image).close();
    if (truncate(m_image.c_str(), bytes > 0 ? bytes : m_kind.bytes) != 0)
        return false;
    char command[1024];
    std::snprintf(command, sizeof command, format ? format : m_kind.format, m_image.c_str());
    return std::system(command) == 0;
}

bool EngineVolume::Mount(bool readOnly)
{
    Close();
    m_device = std::make_unique<CStorageDevice>(m_image.c_str(), readOnly);
    if (!m_device->Open())
        return false;
    m_volume = m_kind.open(m_device.get());
    if (m_volume == nullptr)
        return false;
    m_mount = std::make_unique<FuseMount>(m_volume, readOnly, m_device->GetTotalSectors());
    return m_mount->Mounted();
}

bool EngineVolume::Close()
{
    bool ok = true;
    if (m_mount) {
        ok = m_mount->Unmount();
        m_mount.reset();
    }
    if (m_volume != nullptr) {
        CFuseObject::Instance().FlushOpenFiles();
        // Umount stands first so that it runs even when the FUSE unmount failed; `ok && ...` would
        // skip it.
        ok = m_volume->Umount() && ok;
        delete m_volume;
        m_volume = nullptr;
    }
    if (m_device) {
        m_device->Flush();
        m_device->Close();
        m_device.reset();
    }
    return ok;
}

bool EngineVolume::Check(std::string& report)
{
    Close();
    char command[1024];
    std::snprintf(command, sizeof command, m_kind.check, m_image.c_str());
    report.clear();
    FILE* pipe = popen((std::string(command) + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        report += buffer;
    return pclose(pipe) == 0;
}

std::string EngineVolume::P(const std::string& relative) const
{
    // Without a mount the path leads below a folder not expected to exist, so a call fails there
    // instead of touching host files.
    return m_mount && m_mount->Mounted() ? *m_mount / relative : "/nonexistent-tw-bridge/" + relative;
}
