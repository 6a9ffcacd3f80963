#include "PellorKit.h"

// Declared extern "C" in PellorKit.h, so both keep their plain names.
const double PellorKitVersionNumber = 1.0;
const unsigned char PellorKitVersionString[] = "@(#)PROGRAM:PellorKit  PROJECT:PellorKit-1\n";
