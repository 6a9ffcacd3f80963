#pragma once
// The NTFS helpers' name for the shared image-file test device.
#include "../support/ImageFileDevice.h"

using ImageDevice = ImageFileDevice;
