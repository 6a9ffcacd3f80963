#include "CFuseObject.h"

// Placeholder until the mount sequence lands.
int CFuseObject::MountVolume(const char*, const char*, const char*, const char*, signed char) { return 18; }
int CFuseObject::FuseLoop(const char*, const char*, const char*, signed char) { return 1; }
int CFuseObject::CheckVolume(const char*, const char*) { return 18; }
