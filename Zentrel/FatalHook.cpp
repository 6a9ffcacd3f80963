#include "FatalHook.h"

#include <syslog.h>
#include <unistd.h>

#include "Common/Fatal.h"
#include "Notifier.h"

namespace {
IStorageDevice* g_lpNtfs_StorageDevice = nullptr;

void FatalHook(const char*, const char*, int, const char*)
{
    NTFS_FlushStorageDevice();
}
} // namespace

void InstallNtfsFatalHook(IStorageDevice* device)
{
    g_lpNtfs_StorageDevice = device;
    SetNtfsFatalHook(FatalHook);
}

std::string NtfsBsdNameFromPath(const char* path)
{
    std::string p = path ? path : "";
    size_t slash = p.rfind('/');
    std::string bsd = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!bsd.empty() && bsd[0] == 'r')
        bsd.erase(0, 1);
    return bsd;
}

void NTFS_FlushStorageDevice()
{
    std::string bsd;
    if (g_lpNtfs_StorageDevice) {
        g_lpNtfs_StorageDevice->Flush();
        bsd = NtfsBsdNameFromPath(g_lpNtfs_StorageDevice->GetBSDName());
    }
    // Started with an argument vector, so no name needs quoting; the log keeps
    // the familiar command form.
    std::string notifier = platform::NotifierProgram();
    platform::StartNotifier(notifier, bsd.empty() ? nullptr : bsd.c_str());
    syslog(LOG_ERR, "ntfs-fuse: %s", (notifier + " " + bsd + " &").c_str());
    // Gives the notifier time to start before the process ends.
    sleep(1);
}
