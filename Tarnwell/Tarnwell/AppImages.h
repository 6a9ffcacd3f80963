#pragma once
// The application's images, drawn in code: "status_icon" (one-colour glyph), "eject", "disk",
// "disk_mounted", "ntfsDisk", "physicalDisk", "ntfsDisk_Unmounted", "physicalDisk_Unmounted" and
// "product_icon". A name not listed gives a null icon.
#include <QIcon>
#include <QString>

namespace AppImages {

QIcon image(const QString& name);

// One frame of the activity ring, for a menu item whose drive is busy (`elapsed` seconds in).
QIcon ringFrame(double elapsed, int size = 16);

}  // namespace AppImages
