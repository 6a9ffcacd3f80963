#include "ShortName.h"

#include <atomic>
#include <cstring>

namespace {
constexpr char kRefused[] = "\"*+,/.:;<=>?[\\]|";

bool IsLower(uint8_t c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsLetter(uint8_t c) { return IsLower(c) || IsUpper(c); }
uint8_t Upper(uint8_t c) { return IsLower(c) ? static_cast<uint8_t>(c - 32) : c; }

// Characters a short name may carry besides letters and digits.
bool IsShortChar(uint8_t c)
{
    if (IsLetter(c) || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

std::atomic<uint32_t> g_randCounter{0};

// Bytes 0x80 to 0xFF of a short name in the OEM code page that Linux and US Windows read them in
// (437), as Unicode.
constexpr uint16_t kOemHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};

// The small letter of a capital the code page holds (Latin-1 and Greek), as the lower-case flags
// ask for it.
uint16_t LowerOem(uint16_t unit)
{
    if ((unit >= 0xC0 && unit <= 0xDE && unit != 0xD7) || (unit >= 0x391 && unit <= 0x3A9 && unit != 0x3A2))
        return static_cast<uint16_t>(unit + 0x20);
    return unit;
}

void AppendUtf8(std::string& s, uint16_t unit)
{
    if (unit < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (unit >> 6)));
    } else {
        s.push_back(static_cast<char>(0xE0 | (unit >> 12)));
        s.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    }
    s.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}
} // namespace

bool IsShortNameRefused(uint8_t c) { return c != 0 && std::memchr(kRefused, c, sizeof kRefused - 1) != nullptr; }

uint8_t ShortNameChecksum(const uint8_t name11[11])
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

std::string ShortNameDisplay(const uint8_t name11[11], uint8_t caseFlags)
{
    auto part = [](const uint8_t* p, int n, bool lower, bool base) {
        std::string s;
        for (int i = 0; i < n && p[i] != ' '; ++i) {
            uint8_t c = p[i];
            // A first byte 0x05 stands for 0xE5, which marks a deleted entry there.
            if (base && i == 0 && c == 0x05) c = 0xE5;
            if (c >= 0x80) {
                AppendUtf8(s, lower ? LowerOem(kOemHigh[c - 0x80]) : kOemHigh[c - 0x80]);
                continue;
            }
            if (lower && IsUpper(c)) c = static_cast<uint8_t>(c + 32);
            s.push_back(static_cast<char>(c));
        }
        return s;
    };
    std::string base = part(name11, 8, caseFlags & 0x08, true);
    const std::string ext = part(name11 + 8, 3, caseFlags & 0x10, false);
    if (!ext.empty()) base += "." + ext;
    return base;
}

bool IsLongNameNeed(const std::string& name)
{
    const size_t n = name.size();
    if (n == 0 || n > 12) return true;
    const uint8_t first = static_cast<uint8_t>(name[0]);
    if (first == '.' || first == 0xE5) return true;
    if (name.back() == '.' || name.back() == ' ') return true;
    const size_t dot = name.rfind('.');
    const size_t baseLen = dot == std::string::npos ? n : dot;
    const size_t extLen = dot == std::string::npos ? 0 : n - dot - 1;
    if (baseLen == 0 || baseLen > 8 || extLen > 3) return true;
    bool baseUpper = false, baseLower = false, extUpper = false, extLower = false;
    for (size_t i = 0; i < n; ++i) {
        if (i == dot) continue;
        const uint8_t c = static_cast<uint8_t>(name[i]);
        if (!IsShortChar(c)) return true;
        const bool inBase = i < baseLen;
        if (IsUpper(c)) (inBase ? baseUpper : extUpper) = true;
        if (IsLower(c)) (inBase ? baseLower : extLower) = true;
    }
    // One case per part is kept by the case flags; a mixed part is not.
    return (baseUpper && baseLower) || (extUpper && extLower);
}

void MakeDirectShortName(const std::string& name, uint8_t out11[11], uint8_t& caseFlags)
{
    std::memset(out11, ' ', 11);
    caseFlags = 0;
    const size_t dot = name.rfind('.');
    const size_t baseLen = dot == std::string::npos ? name.size() : dot;
    bool baseLower = false, extLower = false;
    for (size_t i = 0, o = 0; i < baseLen && o < 8; ++i) {
        const uint8_t c = static_cast<uint8_t>(name[i]);
        if (c == '.' || c == ' ') continue;
        baseLower |= IsLower(c);
        out11[o++] = Upper(c);
    }
    if (dot != std::string::npos) {
        for (size_t i = dot + 1, o = 8; i < name.size() && o < 11; ++i) {
            const uint8_t c = static_cast<uint8_t>(name[i]);
            extLower |= IsLower(c);
            out11[o++] = Upper(c);
        }
    }
    if (baseLower) caseFlags |= 0x08;
    if (extLower) caseFlags |= 0x10;
}

void RandShortNameAt(uint32_t c, uint8_t out6[6])
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr uint64_t kBases = 36ULL * 36 * 36 * 36 * 36 * 36;
    // A multiplier prime to 36 visits every base once per 36^6 steps, in a scattered order;
    // counter 0 gives AAAAAA.
    constexpr uint64_t kStep = 1000003;
    uint64_t v = (static_cast<uint64_t>(c) % kBases) * kStep % kBases;
    for (int i = 5; i >= 0; --i) {
        out6[i] = static_cast<uint8_t>(kAlphabet[v % 36]);
        v /= 36;
    }
}

void GetRandShortName(uint8_t out6[6]) { RandShortNameAt(g_randCounter.fetch_add(1), out6); }

namespace {
std::string Key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
} // namespace

void CShortNameSet::Add(const uint8_t name11[11])
{
    ++m_names[Key(name11, 11)];
    ++m_prefixes[Key(name11, 7)];
}

void CShortNameSet::Remove(const uint8_t name11[11])
{
    auto drop = [](std::unordered_map<std::string, uint32_t>& m, const std::string& k) {
        auto it = m.find(k);
        if (it != m.end() && --it->second == 0) m.erase(it);
    };
    drop(m_names, Key(name11, 11));
    drop(m_prefixes, Key(name11, 7));
}

bool CShortNameSet::Contains(const uint8_t name11[11]) const { return m_names.count(Key(name11, 11)) != 0; }

uint32_t CShortNameSet::CountPrefix(const uint8_t prefix7[7]) const
{
    auto it = m_prefixes.find(Key(prefix7, 7));
    return it == m_prefixes.end() ? 0 : it->second;
}

void CShortNameSet::Clear()
{
    m_names.clear();
    m_prefixes.clear();
}

bool MakeGeneratedShortName(const std::string& name, const CShortNameSet& taken, uint8_t out11[11])
{
    std::string rest = name;
    if (!rest.empty() && rest[0] == '.') rest.erase(0, 1);
    std::string ext;
    const size_t dot = rest.rfind('.');
    if (dot != std::string::npos && dot != 0 && rest.size() - dot - 1 <= 6) {
        ext = rest.substr(dot + 1);
        rest.erase(dot);
    }
    std::string base;
    for (char ch : rest)
        if (ch != '.' && ch != ' ') base.push_back(ch);
    while (base.size() < 6) base.push_back('E');

    uint8_t b6[6];
    bool allLetters = true;
    for (int i = 0; i < 6; ++i) {
        allLetters &= IsLetter(static_cast<uint8_t>(base[i]));
        b6[i] = Upper(static_cast<uint8_t>(base[i]));
    }
    if (!allLetters) GetRandShortName(b6);

    uint8_t e3[3] = {' ', ' ', ' '};
    for (size_t i = 0, o = 0; i < ext.size() && o < 3; ++i) {
        const uint8_t c = static_cast<uint8_t>(ext[i]);
        if (!IsShortChar(c)) continue;
        e3[o++] = Upper(c);
    }

    // A base is given up only when nine names share its prefix, so a directory of 65,536 slots
    // exhausts at most 7,282 bases; the sequence does not repeat within that many.
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::memcpy(out11, b6, 6);
        out11[6] = '~';
        std::memcpy(out11 + 8, e3, 3);
        const uint32_t sharing = taken.CountPrefix(out11);
        if (sharing < 9) {
            for (uint32_t k = 0; k < 9; ++k) {
                out11[7] = static_cast<uint8_t>('0' + 1 + (sharing + k) % 9);
                if (!taken.Contains(out11)) return true;
            }
        }
        GetRandShortName(b6);
    }
    return false;
}
