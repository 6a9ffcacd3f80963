#pragma once
// 8.3 names for entries whose long name cannot serve as one. Per directory the next number to
// try is remembered for the prefixes and extensions handed out lately, so that many similar
// names do not restart the search at 1; a candidate is taken only when the directory's index
// lacks it, so what is remembered is only a hint and is bounded: the directories and the
// prefixes used least lately are forgotten, and a forgotten one starts again at 1.
#include <map>
#include <utility>
#include <vector>

#include "Library/Share.h"

// The directory a short name is made for, as the generator sees it.
class IShortNameDirectory {
public:
    virtual long long GetRecordNumber() const = 0;
    // 0 when the directory's index holds `name`, 2 when it does not, else the index's error.
    virtual unsigned int FindName(const unsigned short* name, int length) = 0;

protected:
    ~IShortNameDirectory() = default;
};

// Longest short name with its terminator: 8 + "." + 3 + 1.
constexpr int kShortNameUnits = 13;

class CShortFileNameList : public CChainElement {
public:
    explicit CShortFileNameList(long long directory) : m_lDirectory(directory) {}
    long long GetDirectory() const { return m_lDirectory; }

    // Prefix (at most 6 counted units) and extension (at most 3) of `longName`.
    static void CreatePrefix(const unsigned short* longName, int length, std::vector<unsigned short>* prefix,
                             std::vector<unsigned short>* extension);
    // PREFIX~N.EXT with N in base 36; the prefix is cut so that the base part stays within 8 units.
    static void GenerateShortName(const std::vector<unsigned short>& prefix, const std::vector<unsigned short>& extension,
                                  unsigned long long number, unsigned short* shortName);
    // Replaces each character a short name cannot hold by '_'.
    static void FilterInvalidCharacter(unsigned short* name);
    // 0 and a name the directory's index does not hold, or the index's error.
    unsigned int CreateShortFileName(IShortNameDirectory* directory, const unsigned short* longName, int length,
                                     unsigned short* shortName);
    size_t RememberedCount() const { return m_next.size(); }

    // Prefixes and extensions remembered per directory at most.
    static constexpr size_t kMaxRemembered = 256;

private:
    struct Next {
        unsigned long long number = 1;  // the next number to try
        unsigned long long used = 0;    // when it was last used, on this list's clock
    };
    long long m_lDirectory;
    unsigned long long m_clock = 0;
    std::map<std::pair<std::vector<unsigned short>, std::vector<unsigned short>>, Next> m_next;
};

class CDOSPromptFileName : public CChainElementContainer {
public:
    CDOSPromptFileName() = default;
    ~CDOSPromptFileName() override;

    unsigned int CreateDOSPromptFileName(IShortNameDirectory* directory, const unsigned short* longName, int length,
                                         unsigned short* shortName);
    // Prefixes and extensions remembered in all directories.
    size_t RememberedCount();

    // Directories whose numbers are remembered at most.
    static constexpr int kMaxDirectories = 16;
    // No character of ";+[],=#".
    static bool IsValidDOSFileName(const unsigned short* name, int length);
};
