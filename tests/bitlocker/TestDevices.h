#pragma once
// Sector devices for the tests: a file of sectors with a chosen sector size, and one that fails
// reads of chosen sectors (FaultDevice).
#include <set>

#include "IStorageDevice.h"
#include "FaultDevice.h"
#include "ImageFileDevice.h"

// The shared image-file device: (path, sector size, writable).
using FileSectorDevice = ImageFileDevice;

