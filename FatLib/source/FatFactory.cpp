#include "IVolume.h"

// Placeholder until the engine lands: no volume is recognised.
IVolume* OpenFATVolume(IStorageDevice*)
{
    return nullptr;
}
