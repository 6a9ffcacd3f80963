/*
 * Creates an exFAT volume and mounts it on the device, giving null if either fails.
 */
#include "CEXFatVolumeWapper.h"

IVolume* OpenEXFATVolume(IStorageDevice* device)
{
    auto* volume = new (std::nothrow) CEXFatVolumeWapper;
    if (!volume) return nullptr;
    if (!volume->Mount(device)) {
        delete volume;
        return nullptr;
    }
    return volume;
}
