/*
 * Decodes the target of a foreign link from raw bytes the caller has already read, for two on-disk
 * formats. Both parsers check lengths first, gather little-endian UTF-16 units up to a zero unit,
 * then split them at the format's separator and convert piece by piece. The Interix path is joined
 * again into one string, while a reparse target is sorted by its prefix into a kind with root and
 * components, or plain text. Nothing is kept between calls, and the outputs count only when a
 * parser returns true.
 */
#include "ForeignLink.h"

#include "CharConverter.h"
#include "LeView.h"

#include <cstring>

namespace ForeignLink {
namespace {
constexpr char kInterixMagic[kInterixMagicSize] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
constexpr size_t kReparseHeader = 8;
constexpr size_t kSymlinkHead = 12;     // four name fields and the flags
constexpr size_t kMountPointHead = 8;   // four name fields
constexpr uint32_t kSymlinkRelative = 1;
constexpr uint32_t kTagSymlink = 0xA000000C;
constexpr uint32_t kTagMountPoint = 0xA0000003;

// One piece of a target in UTF-8: private-use forms become the characters they stand for, and a
// period stays one ("." and ".." are steps of the path, not names); false when it does not convert.
bool NameText(const std::vector<unsigned short>& units, std::string& out)
{
    // The copy exists to add the terminating zero, since the converter gets no source length. The
    // output has four bytes a unit plus one, so an empty piece still has a buffer.
    std::vector<unsigned short> name(units);
    name.push_back(0);
    std::vector<char> text(units.size() * 4 + 1);
    const int n = UTF16ToUTF8WithFlags(name.data(), text.data(), static_cast<int>(text.size()), kUtfPrivateUse);
    if (n < 0)
        return false;
    out.assign(text.data(), static_cast<size_t>(n));
    return true;
}

// `units` split at `separator`, each piece in UTF-8; empty pieces are kept.
bool SplitText(const std::vector<unsigned short>& units, unsigned short separator, std::vector<std::string>& parts)
{
    parts.clear();
    std::vector<unsigned short> piece;
    // Runs one step past the end so that the last piece is closed too: "a\b\" gives "a", "b" and
    // "", and empty input gives one empty piece.
    for (size_t i = 0; i <= units.size(); ++i) {
        if (i < units.size() && units[i] != separator) {
            piece.push_back(units[i]);
            continue;
        }
        std::string text;
        if (!NameText(piece, text))
            return false;
        parts.push_back(std::move(text));
        piece.clear();
    }
    return true;
}

// An empty first piece turns into a leading slash: "", "usr", "lib" gives "/usr/lib".
std::string Join(const std::vector<std::string>& parts, size_t from = 0)
{
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (i > from)
            out += '/';
        out += parts[i];
    }
    return out;
}

bool StartsWith(const std::vector<unsigned short>& units, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    if (units.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (units[i] != static_cast<unsigned char>(prefix[i]))
            return false;
    return true;
}

bool IsLetter(unsigned short c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The pieces of a path below its root, empty ones (a trailing "\") left out.
std::vector<std::string> Below(const std::vector<std::string>& parts, size_t from)
{
    std::vector<std::string> out;
    for (size_t i = from; i < parts.size(); ++i)
        if (!parts[i].empty())
            out.push_back(parts[i]);
    return out;
}
} // namespace

bool InterixSizeFits(long long size)
{
    // With the header's limits this admits even sizes from 10 to 8198 bytes: the magic and 1 to
    // 4095 units.
    return size > static_cast<long long>(kInterixMagicSize) && size <= static_cast<long long>(kInterixMaxSize) &&
           size % 2 == 0;
}

bool ParseInterix(const uint8_t* content, size_t length, std::string& target)
{
    if (content == nullptr || !InterixSizeFits(static_cast<long long>(length)) ||
        std::memcmp(content, kInterixMagic, kInterixMagicSize) != 0)
        return false;
    std::vector<unsigned short> units;
    for (size_t at = kInterixMagicSize; at + 1 < length; at += 2) {
        const unsigned short unit = GetLe16(content + at);
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    if (units.empty())
        return false;
    // The target is a POSIX path already: "/" separates, every other unit is a name's.
    std::vector<std::string> parts;
    // Splitting and joining at the same character keeps the slashes as stored, so "/a//b" comes
    // back unchanged.
    if (!SplitText(units, '/', parts))
        return false;
    target = Join(parts);
    return true;
}

bool ParseReparse(const uint8_t* data, size_t length, ReparseTarget& target)
{
    if (data == nullptr || length < kReparseHeader)
        return false;
    const uint32_t tag = GetLe32(data);
    const size_t dataLength = GetLe16(data + 4);
    // The stored length excludes the 8-byte header. Bytes after the stated data are tolerated,
    // missing ones are not.
    if ((tag != kTagSymlink && tag != kTagMountPoint) || kReparseHeader + dataLength > length)
        return false;
    const size_t head = tag == kTagSymlink ? kSymlinkHead : kMountPointHead;
    if (dataLength < head)
        return false;
    const uint8_t* fields = data + kReparseHeader;
    const uint8_t* buffer = fields + head;
    const size_t bufferLength = dataLength - head;
    // `field` is the byte position of an offset and length pair; offsets count from the end of the
    // fixed fields. With 28 buffer bytes, offset 12 and length 16 just fit, while offset 14 fails.
    auto name = [&](size_t field, std::vector<unsigned short>& out) {
        const size_t offset = GetLe16(fields + field);
        const size_t bytes = GetLe16(fields + field + 2);
        if (bytes % 2 != 0 || offset + bytes > bufferLength)
            return false;
        out.clear();
        for (size_t i = 0; i < bytes; i += 2) {
            const unsigned short unit = GetLe16(buffer + offset + i);
            if (unit == 0)
                break;
            out.push_back(unit);
        }
        return true;
    };
    std::vector<unsigned short> substitute, print;
    if (!name(0, substitute) || !name(4, print))
        return false;
    // The tag is tested first because a mount point has no flags: at byte 8 its name buffer
    // already begins.
    const bool relative = tag == kTagSymlink && (GetLe32(fields + 8) & kSymlinkRelative) != 0;
    // The prefix tests below read the first unit, so an empty name must end here.
    if (substitute.empty())
        return false;

    // Each branch below splits before it fills the target, so a failed conversion leaves it in
    // this default state.
    target = ReparseTarget();
    std::vector<std::string> parts;
    if (relative) {
        if (!SplitText(substitute, '\\', parts))
            return false;
        target.kind = ReparseTarget::Kind::Relative;
        target.components = parts;
        return true;
    }
    // "\??\" names an object of the system's name space: a drive, a volume, a network share.
    if (StartsWith(substitute, "\\??\\")) {
        std::vector<unsigned short> rest(substitute.begin() + 4, substitute.end());
        // The colon must end the name or be followed by "\"; "C:dir" is no absolute path and falls
        // through to the plain text form.
        if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
            if (!SplitText(rest, '\\', parts))
                return false;
            target.kind = ReparseTarget::Kind::Drive;
            target.root = std::string(1, static_cast<char>(rest[0] & ~0x20)) + ":";
            target.components = Below(parts, 1);
            return true;
        }
        if (StartsWith(rest, "Volume{")) {
            if (!SplitText(rest, '\\', parts))
                return false;
            target.kind = ReparseTarget::Kind::Volume;
            // The split yields at least one piece, so the first exists; it holds the whole volume
            // name with its braces.
            target.root = parts[0];
            target.components = Below(parts, 1);
            return true;
        }
    } else if (substitute[0] == '\\' && !(substitute.size() > 1 && substitute[1] == '\\')) {
        if (!SplitText(substitute, '\\', parts))
            return false;
        target.kind = ReparseTarget::Kind::Rooted;
        // "\dir\file" splits into "", "dir" and "file"; starting at 1 skips the empty piece before
        // the first separator.
        target.components = Below(parts, 1);
        return true;
    }
    const std::vector<unsigned short>& shown = print.empty() ? substitute : print;
    if (!SplitText(shown, '\\', parts))
        return false;
    target.kind = ReparseTarget::Kind::Other;
    target.text = Join(parts);
    return true;
}

} // namespace ForeignLink
