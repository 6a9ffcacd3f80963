#pragma once
// Symbolic links as other systems keep them on NTFS: the Interix form ntfs-3g writes by default
// (a system file holding "IntxLNK\1" and the target in UTF-16), and the reparse points Windows
// makes (symbolic links and junctions). Only reading: what a link's bytes say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ForeignLink {

// An Interix link file: the magic and the target in UTF-16; its size is always even.
constexpr size_t kInterixMagicSize = 8;
constexpr size_t kInterixMaxTargetUnits = 4095;
constexpr size_t kInterixMaxSize = kInterixMagicSize + 2 * kInterixMaxTargetUnits;
// What a reparse point may hold at most.
constexpr size_t kMaxReparseData = 16 * 1024;

// Whether a file of `size` bytes may be an Interix link; only its content tells for sure.
bool InterixSizeFits(long long size);
// The target (in UTF-8) of Interix link content, or false when the content is no link.
bool ParseInterix(const uint8_t* content, size_t length, std::string& target);

// A reparse link's target as the point names it.
struct ReparseTarget {
    enum class Kind {
        Relative,  // a symbolic link relative to its own folder: `components` with "." and ".."
        Drive,     // an absolute path on a drive letter: `root` is "C:", `components` below it
        Rooted,    // an absolute path without a drive ("\dir\file"): the link's own volume
        Volume,    // a volume by its name (`root`: "Volume{...}"), `components` below it
        Other,     // anything else (a network path...): `text`, the print name with "/" for "\"
    };
    Kind kind = Kind::Other;
    std::string root;
    std::vector<std::string> components;
    std::string text;
};
// What the reparse data of a symbolic link or junction says; false for any other tag, or data
// whose lengths and offsets do not hold together.
bool ParseReparse(const uint8_t* data, size_t length, ReparseTarget& target);

} // namespace ForeignLink
