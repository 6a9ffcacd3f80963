#include "Volume/FindHandle.h"

#include "Volume/NTFSVolume.h"

CFindHandle::CFindHandle(CDirectory* directory, CNTFSVolume* volume) : m_pDirectory(directory)
{
    volume->FindHandles().AddElement(this);
    Reference();
}

CFindHandle::~CFindHandle()
{
    if (m_pDirectory)
        m_pDirectory->Dereference();
}

bool CFindHandle::MatchPattern(const CNTFSVolume* volume, const unsigned short* pattern, int patternLength,
                               const unsigned short* name, int nameLength)
{
    for (int i = 0; i < patternLength; ++i) {
        unsigned short p = pattern[i];
        if (p == '*')
            return true;
        if (i >= nameLength)
            return false;
        if (p != '?' && volume->UpcaseUnit(p) != volume->UpcaseUnit(name[i]))
            return false;
    }
    // Without '*' the pattern must cover the whole name.
    return patternLength == nameLength;
}
