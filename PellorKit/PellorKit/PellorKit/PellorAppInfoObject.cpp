/*
 * Holds what is known of one application and compares its version with the latest one found.
 */
#include "PellorAppInfoObject.h"

#include "VersionNumber.h"

PellorAppInfoObject::PellorAppInfoObject(const QString& name, const QImage& icon, const QString& current,
                                         const QString& id)
    : appName(name), appIcon(icon), productID(id), currentVersion(current)
{
}

bool PellorAppInfoObject::isNewVersionAvailable() const
{
    // Before a check has succeeded there is nothing to compare.
    if (latestVersion.isEmpty())
        return false;
    return platform::IsNewerVersion(latestVersion.toStdString(), currentVersion.toStdString());
}
