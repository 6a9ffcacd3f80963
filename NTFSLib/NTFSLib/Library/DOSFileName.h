#pragma once
// 8.3 names for entries whose long name cannot serve as one. Per directory the next number to
// try is remembered for every prefix and extension handed out, so that many similar names do
// not restart the search at 1; a candidate is taken only when the directory's index lacks it.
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

private:
    long long m_lDirectory;
    // (prefix, extension) -> next number to try
    std::map<std::pair<std::vector<unsigned short>, std::vector<unsigned short>>, unsigned long long> m_next;
};

class CDOSPromptFileName : public CChainElementContainer {
public:
    CDOSPromptFileName() = default;
    ~CDOSPromptFileName() override;

    unsigned int CreateDOSPromptFileName(IShortNameDirectory* directory, const unsigned short* longName, int length,
                                         unsigned short* shortName);
    // No character of ";+[],=#".
    static bool IsValidDOSFileName(const unsigned short* name, int length);
};
