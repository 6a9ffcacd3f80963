#pragma once

// UTF-8 (FUSE) <-> UTF-16 engine names and paths, with the private-use mapping of the
// characters Windows forbids. Both return the number of bytes written (without the
// terminating NUL), or a negative value: -1 for a null argument, -EINVAL for malformed
// input, -ENAMETOOLONG when the result does not fit. A caller never uses a partial result.
int UTF8ToUTF16(const char* text, unsigned short* out, int capacity);
int UTF16ToUTF8(unsigned short* text, char* out, int capacity);
unsigned short* UTF16StringCat(unsigned short* target, unsigned short* tail);
