#pragma once
// The kit's window class is the application's title-bar-less window.
#include "XWindow.h"

using PLKWindow = XWindow;
