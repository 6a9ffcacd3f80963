#include "CFuseObject.h"

// Placeholder until the bridge lands.
CFuseObject& CFuseObject::Instance()
{
    static CFuseObject object;
    return object;
}
int CFuseObject::MountVolume(const char*, const char*, const char*, const char*, signed char) { return 18; }
int CFuseObject::CheckVolume(const char*, const char*) { return 18; }
void CFuseObject::SetArguments(int, char**) {}
