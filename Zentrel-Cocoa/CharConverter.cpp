#include "CharConverter.h"

// Placeholder until the converter lands.
int UTF8ToUTF16(const char*, unsigned short*, int) { return -1; }
int UTF16ToUTF8(unsigned short*, char*, int) { return -1; }
unsigned short* UTF16StringCat(unsigned short* target, unsigned short*) { return target; }
