#include "IVolume.h"

// Placeholder until the engine lands: no volume is recognised.
IVolume* OpenEXFATVolume(IStorageDevice*)
{
    return nullptr;
}
