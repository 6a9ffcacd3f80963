/*
 * Reads and writes the user's choices, passing each call straight to the settings store or the
 * autostart entry and keeping no copy. One shared instance is built on first use.
 */
#include "ConfigureManager.h"

#include <unistd.h>

#include <climits>

namespace {

// The running program, which the login item starts.
std::string OwnExecutable()
{
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

ConfigureManager& ConfigureManager::sharedManager()
{
    static ConfigureManager instance(platform::SettingsStore::Shared(),
                                     platform::AutostartEntry(kLoginItemIdentifier, "Tarnwell", OwnExecutable()));
    return instance;
}

// The store is held by reference and must outlive this object.
ConfigureManager::ConfigureManager(platform::SettingsStore& defaults, platform::AutostartEntry loginItem)
    : m_defaults(defaults), m_loginItem(std::move(loginItem))
{
}

bool ConfigureManager::autoMountNtfsAsRW() const
{
    // A missing key and a stored false both read as true; only a stored true turns it off.
    return !m_defaults.GetBool(kAutoMountKey).value_or(false);
}

void ConfigureManager::setAutoMountNtfsAsRW(bool on)
{
    m_defaults.SetBool(kAutoMountKey, !on);
}

bool ConfigureManager::fisrtUseFlag() const
{
    return !m_defaults.GetBool(kFirstUseKey).value_or(false);
}

void ConfigureManager::setFisrtUseFlag(bool on)
{
    m_defaults.SetBool(kFirstUseKey, !on);
}

bool ConfigureManager::isStartup() const
{
    return m_loginItem.IsEnabled();
}

void ConfigureManager::setStartup(bool on)
{
    m_loginItem.SetEnabled(on);
}
