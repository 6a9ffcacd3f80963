#pragma once

// Standard Base64 as the helper passes its arguments: whole groups of four characters only
// (a shorter tail is ignored), every byte outside the alphabet, "=" included, counts as 0.
// Answers a new[] buffer of 3 bytes per group plus a terminating NUL, and the byte count in
// `length`; the caller zeroes what it held (it may be a password) and delete[]s it.
unsigned char* base64Decode(const char* text, unsigned int* length);
