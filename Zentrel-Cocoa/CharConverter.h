#pragma once

// UTF-8 (FUSE) <-> UTF-16 engine names and paths, with the private-use mapping of the
// characters Windows forbids. Both return the number of bytes written (without the
// terminating NUL), or a negative value: -1 for a null argument, -EINVAL for malformed
// input, -ENAMETOOLONG when the result does not fit. A caller never uses a partial result;
// on failure the output is left empty.

// Towards the engine: precomposed, private-use mapping, "/" becoming U+F022. A unit is
// written only when the byte offset where it starts is below `capacity`, and a NUL unit
// follows, so `out` must hold (capacity + 1) / 2 + 1 units (capacity 1,023 admits 512
// units in a 1,024-unit buffer). A text holding ":" is refused with -EINVAL: ":" has no
// engine form of its own and would turn into a separator.
int UTF8ToUTF16(const char* text, unsigned short* out, int capacity);

// Towards UTF-8: at most `capacity` - 1 bytes, then a NUL. Names come back as the volume
// stores them (no decomposition), U+F022 as "/".
int UTF16ToUTF8(unsigned short* text, char* out, int capacity);

// Appends the NUL-terminated `tail` to `target`, which must have room; returns `target`.
unsigned short* UTF16StringCat(unsigned short* target, unsigned short* tail);

// As UTF16StringCat, for a `target` of `capacity` units; null (and `target` unchanged)
// when the result and its NUL would not fit.
unsigned short* UTF16StringCatBounded(unsigned short* target, const unsigned short* tail,
                                      int capacity);

// Flag bits of the conversions (see UtfConv.h).
constexpr int kUtfDecompose = 0x04;
constexpr int kUtfPrecompose = 0x08;
constexpr int kUtfPrivateUse = 0x20;

// Flags the two wrappers use.
constexpr int kUTF8ToUTF16Flags = kUtfPrecompose | kUtfPrivateUse;  // 0x28
constexpr int kUTF16ToUTF8Flags = kUtfPrivateUse;                   // 0x20

// The same conversions with explicit flags, for callers that want another form (the
// decomposed UTF-8 form 0x24, or names without precomposition 0x20). Byte swapping,
// missing terminators and escaping are not offered here. The ":" refusal of
// UTF8ToUTF16 applies whenever the private-use mapping is asked for.
int UTF8ToUTF16WithFlags(const char* text, unsigned short* out, int capacity, int flags);
int UTF16ToUTF8WithFlags(const unsigned short* text, char* out, int capacity, int flags);
