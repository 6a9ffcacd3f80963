#pragma once
// The application's settings: automatic read-write mounting, the first-use flag (both kept
// inverted in the user defaults, so that a fresh account reads both as true) and launching at
// login (an autostart entry).
#include <string>

#include "Autostart.h"
#include "SettingsStore.h"

class ConfigureManager {
public:
    static constexpr const char* kAutoMountKey = "AUTO_MOUNT_NTFS_AS_RW";
    static constexpr const char* kFirstUseKey = "FIRST_USE_FLAG";
    static constexpr const char* kLoginItemIdentifier = "com.Vexorin.Tarnwell-website-zh.LaunchAtLoginHelper";

    // The process's settings: the user's defaults file and an autostart entry for this program.
    static ConfigureManager& sharedManager();

    ConfigureManager(platform::SettingsStore& defaults, platform::AutostartEntry loginItem);

    bool autoMountNtfsAsRW() const;
    void setAutoMountNtfsAsRW(bool on);
    // (sic) the name the rest of the application knows it by.
    bool fisrtUseFlag() const;
    void setFisrtUseFlag(bool on);

    // Whether the application starts at login.
    bool isStartup() const;
    // The result is not reported: the next isStartup() reads the real state.
    void setStartup(bool on);

    // The user defaults these settings live in (the update checks keep theirs there too).
    platform::SettingsStore& defaults() const { return m_defaults; }

private:
    platform::SettingsStore& m_defaults;
    platform::AutostartEntry m_loginItem;
};
