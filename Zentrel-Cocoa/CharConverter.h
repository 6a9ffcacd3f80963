#pragma once

// UTF-8 (FUSE) <-> UTF-16 engine names and paths, with the private-use mapping of the
// characters Windows forbids. Both return the number of bytes written (without the
// terminating NUL), or a negative value: -1 for a null argument, -EINVAL for malformed
// input, -ENAMETOOLONG when the result does not fit. A caller never uses a partial result;
// on failure the output is left empty.

// Towards the engine: names as given (nothing is composed), the private-use mapping, "/"
// becoming U+F022. The mapping trades places: a private-use unit written in UTF-8 reaches
// the engine as the character it stands for, and ":" stays itself, so every name a volume
// holds has one UTF-8 form that reaches it. A unit is written only when the byte offset where
// it starts is below `capacity`, and a NUL unit follows, so `out` must hold
// (capacity + 1) / 2 + 1 units (capacity 1,023 admits 512 units in a 1,024-unit buffer).
int UTF8ToUTF16(const char* text, unsigned short* out, int capacity);

// Towards UTF-8: at most `capacity` - 1 bytes, then a NUL. Names come back as the volume
// stores them (no decomposition), U+F022 as "/", and the mapping trades places as above: a
// character Windows forbids, stored as such, comes back as its private-use unit. The two
// conversions undo each other.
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
constexpr int kUtfPrivateUseTrade = 0x40;

// Flags the two wrappers use.
constexpr int kUTF8ToUTF16Flags = kUtfPrivateUse | kUtfPrivateUseTrade;  // 0x60
constexpr int kUTF16ToUTF8Flags = kUtfPrivateUse | kUtfPrivateUseTrade;  // 0x60

// The same conversions with explicit flags, for callers that want another form (the
// one-way private-use mapping 0x20, composed 0x28 or decomposed 0x24 forms, or none at all).
// Byte swapping, missing terminators and escaping are not offered here. A text holding ":"
// is refused with -EINVAL when the one-way mapping is asked for: ":" would turn into a
// separator.
int UTF8ToUTF16WithFlags(const char* text, unsigned short* out, int capacity, int flags);
int UTF16ToUTF8WithFlags(const unsigned short* text, char* out, int capacity, int flags);
