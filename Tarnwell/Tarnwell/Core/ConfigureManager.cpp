#include "ConfigureManager.h"

ConfigureManager::ConfigureManager(std::shared_ptr<BoolDefaults> defaults, platform::AutostartEntry loginItem)
    : m_defaults(std::move(defaults)), m_loginItem(std::move(loginItem))
{
}

bool ConfigureManager::autoMountNtfsAsRW() const
{
    return !m_defaults->boolForKey(kAutoMountKey).value_or(false);
}

void ConfigureManager::setAutoMountNtfsAsRW(bool on)
{
    m_defaults->setBoolForKey(kAutoMountKey, !on);
}

bool ConfigureManager::fisrtUseFlag() const
{
    return !m_defaults->boolForKey(kFirstUseKey).value_or(false);
}

void ConfigureManager::setFisrtUseFlag(bool on)
{
    m_defaults->setBoolForKey(kFirstUseKey, !on);
}

bool ConfigureManager::isStartup() const
{
    return m_loginItem.IsEnabled();
}

void ConfigureManager::setStartup(bool on)
{
    m_loginItem.SetEnabled(on);
}
