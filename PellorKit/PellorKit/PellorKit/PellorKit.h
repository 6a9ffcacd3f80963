#pragma once
// PellorKit 1.0: tells an application about its own new versions (check, update window, skipped
// versions, download, verified installation). libPellorKit.so.1.
#include "PellorAppInfoObject.h"
#include "PellorManager.h"
#include "PellorUIConfiguration.h"

extern "C" {
extern const double PellorKitVersionNumber;
extern const unsigned char PellorKitVersionString[];
}
