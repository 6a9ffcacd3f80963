/*
 * Derives a prefix and extension from a long name, then tries numbered candidates until the
 * directory's index reports one as absent. CDOSPromptFileName picks the list that belongs to the
 * directory's record number, or makes one, and passes the request to it. The list holds a counter
 * per prefix and extension, and each candidate tried moves that counter on. The container owns its
 * lists and deletes them on eviction and destruction.
 */
#include "Library/DOSFileName.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "Common/Errors.h"

namespace {
// These are the characters that ShortUnit and FilterInvalidCharacter turn into '_' and that
// IsValidDOSFileName rejects. The closing 0 ends the scan in IsListed, so it must stay last.
const unsigned short g_szValidDOSCharacterList[] = {';', '+', '[', ']', ',', '=', '#', 0};

bool IsListed(unsigned short c)
{
    for (const unsigned short* p = g_szValidDOSCharacterList; *p; ++p)
        if (*p == c)
            return true;
    return false;
}

unsigned short ShortUnit(unsigned short c)
{
    if (IsListed(c))
        return '_';
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned short>(c - 'a' + 'A') : c;
}

// Units from 256 up count double, so three of them already fill the prefix window of 6.
int Weight(unsigned short c) { return c >= 256 ? 2 : 1; }

// Callback for SearchElement; `p` must point to a long long holding the record number.
int MatchDirectory(CChainElement* e, void* p)
{
    return static_cast<CShortFileNameList*>(e)->GetDirectory() == *static_cast<long long*>(p);
}
} // namespace

// "my file.name.text" gives MYFIL and TEX: the last dot starts the extension, which is cut at 3,
// and the space uses up one of the prefix's 6 places without being copied.
void CShortFileNameList::CreatePrefix(const unsigned short* longName, int length, std::vector<unsigned short>* prefix,
                                      std::vector<unsigned short>* extension)
{
    prefix->clear();
    extension->clear();
    int lastDot = -1, dots = 0;
    for (int i = 0; i < length; ++i)
        if (longName[i] == '.') {
            lastDot = i;
            ++dots;
        }
    // A dot at index 0 starts no extension, so ".profile" has only a prefix.
    if (lastDot > 0) {
        int counted = 0;
        for (int i = lastDot + 1; i < length; ++i) {
            unsigned short c = longName[i];
            // Spaces here cost nothing, unlike in the prefix loop below, where a skipped space or
            // dot still uses a place.
            if (c == ' ')
                continue;
            if (counted + Weight(c) > 3)
                break;
            counted += Weight(c);
            extension->push_back(ShortUnit(c));
        }
    }
    // The window shrinks to the part before the last dot, so "a.txt" takes just "A" and does not
    // run on into the extension.
    int window = 6;
    if (lastDot > 0 && lastDot < window)
        window = lastDot;
    else if (lastDot == 0 && dots == 1 && length - 1 < window)
        window = length - 1;
    else if (lastDot < 0 && length < window)
        window = length;
    int used = 0;
    for (int i = 0; i < length && used < window; ++i) {
        unsigned short c = longName[i];
        if (c == ' ' || c == '.') {
            ++used;
            continue;
        }
        if (used + Weight(c) > window)
            break;
        used += Weight(c);
        prefix->push_back(ShortUnit(c));
    }
}

// `shortName` needs room for kShortNameUnits. With a prefix of 6 and number 36 the digits are
// "10", and 6 + 2 reaches 8, so 5 prefix units are kept: 5 + '~' + 2 makes 8.
void CShortFileNameList::GenerateShortName(const std::vector<unsigned short>& prefix,
                                           const std::vector<unsigned short>& extension, unsigned long long number,
                                           unsigned short* shortName)
{
    unsigned short digits[16];
    int d = 0;
    do {
        int v = static_cast<int>(number % 36);
        digits[d++] = static_cast<unsigned short>(v < 10 ? '0' + v : 'A' + v - 10);
        number /= 36;
    } while (number && d < 7);
    int keep = static_cast<int>(prefix.size());
    if (keep + d >= 8)
        keep = 7 - d;
    int n = 0;
    for (int i = 0; i < keep; ++i)
        shortName[n++] = prefix[i];
    shortName[n++] = '~';
    // The digits were produced lowest first, so they are copied backwards.
    while (d)
        shortName[n++] = digits[--d];
    if (!extension.empty()) {
        shortName[n++] = '.';
        for (unsigned short c : extension)
            shortName[n++] = c;
    }
    shortName[n] = 0;
}

void CShortFileNameList::FilterInvalidCharacter(unsigned short* name)
{
    for (; *name; ++name)
        if (IsListed(*name))
            *name = '_';
}

unsigned int CShortFileNameList::CreateShortFileName(IShortNameDirectory* directory, const unsigned short* longName, int length,
                                                     unsigned short* shortName)
{
    std::vector<unsigned short> prefix, extension;
    CreatePrefix(longName, length, &prefix, &extension);
    // A known key needs no room, so it must not trigger the purge.
    if (m_next.size() >= kMaxRemembered && m_next.find({prefix, extension}) == m_next.end()) {
        // Room for a new one: the half used least lately is forgotten.
        std::vector<unsigned long long> stamps;
        stamps.reserve(m_next.size());
        for (const auto& entry : m_next)
            stamps.push_back(entry.second.used);
        std::nth_element(stamps.begin(), stamps.begin() + stamps.size() / 2, stamps.end());
        // Stamps are distinct because each use advances the clock. With 256 entries the median is
        // the 129th smallest, so 129 go and 127 stay.
        const unsigned long long median = stamps[stamps.size() / 2];
        for (auto it = m_next.begin(); it != m_next.end();)
            it = it->second.used <= median ? m_next.erase(it) : std::next(it);
    }
    Next& entry = m_next[{prefix, extension}];
    entry.used = ++m_clock;
    unsigned long long& next = entry.number;
    // Seven base-36 digits leave no room for a prefix; that many names in one directory
    // cannot be reached.
    while (next < 78364164096ULL) {
        // The number advances before the lookup, so the next call starts after this one whatever
        // the index answers.
        GenerateShortName(prefix, extension, next++, shortName);
        int n = 0;
        while (shortName[n])
            ++n;
        unsigned int r = directory->FindName(shortName, n);
        if (r == ERROR_FILE_NOT_FOUND)
            return ERROR_SUCCESS;
        // Success from FindName means the name is taken, and the loop goes on to the next number.
        if (r != ERROR_SUCCESS)
            return r;
    }
    return ERROR_FILE_EXISTS;
}

CDOSPromptFileName::~CDOSPromptFileName()
{
    while (CChainElement* e = RemoveHeadElement())
        delete e;
}

unsigned int CDOSPromptFileName::CreateDOSPromptFileName(IShortNameDirectory* directory, const unsigned short* longName,
                                                         int length, unsigned short* shortName)
{
    long long key = directory->GetRecordNumber();
    auto* list = static_cast<CShortFileNameList*>(SearchElement(MatchDirectory, &key));
    if (list) {
        RemoveElement(list);  // to the end: the lists are kept in the order they were last used
    } else {
        list = new (std::nothrow) CShortFileNameList(key);
        if (!list)
            return ERROR_NOT_ENOUGH_MEMORY;
    }
    AddElement(list);
    // The list in use was just added at the end, so eviction from the head cannot delete it.
    while (GetCount() > kMaxDirectories)
        delete RemoveHeadElement();
    return list->CreateShortFileName(directory, longName, length, shortName);
}

size_t CDOSPromptFileName::RememberedCount()
{
    size_t count = 0;
    for (int i = 0; i < GetCount(); ++i)
        count += static_cast<CShortFileNameList*>(GetElement(i))->RememberedCount();
    return count;
}

// Tests for the listed characters alone: length, dots, spaces and case are not looked at, and an
// empty name passes.
bool CDOSPromptFileName::IsValidDOSFileName(const unsigned short* name, int length)
{
    for (int i = 0; i < length; ++i)
        if (IsListed(name[i]))
            return false;
    return true;
}
