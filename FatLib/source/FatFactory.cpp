/*
 * Returns a mounted volume the caller owns, or null when mounting fails.
 */
#include "FATVolumeWapper.h"
#include "IVolume.h"

IVolume* OpenFATVolume(IStorageDevice* device)
{
    auto* volume = new CFATVolumeWapper();
    if (!volume->Mount(device)) {
        delete volume;
        return nullptr;
    }
    return volume;
}
