#pragma once
// The record of the application being updated: what it says of itself, and what the last
// successful check found.
#include <QImage>
#include <QString>

class PellorAppInfoObject {
public:
    PellorAppInfoObject() = default;
    PellorAppInfoObject(const QString& appName, const QImage& appIcon, const QString& currentVersion,
                        const QString& productID);

    QString appName;
    QImage appIcon;
    QString productID;
    QString currentVersion;
    QString latestVersion;  // empty: none known
    QString releaseNotes;
    QString downloadURL;  // only ever an absolute https address, else empty
    bool forceUpdateFlag = false;

    // True exactly when both versions are versions and the current one is below the latest.
    bool isNewVersionAvailable() const;
};
