// 8.3 names: the volume's generator, and the 8.3 name a new long name gets.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "B+Tree/IndexCollation.h"
#include "CDevLogs.h"
#include "LeView.h"
#include "Library/DOSFileName.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/FileHandle.h"
#include "Volume/FindHandle.h"
#include "Volume/MFT.h"
#include "Volume/NTFSVolume.h"
#include "Volume/NameChange.h"

CDOSPromptFileName* CNTFSVolume::ShortNames()
{
    if (!m_pShortNames)
        m_pShortNames = new (std::nothrow) CDOSPromptFileName();
    return m_pShortNames;
}

// The 8.3 name `name` gets in `directory`: itself when it is one, else a generated one.
unsigned int CNTFSVolume::GenerateAlternateFileNameDesc(CDirectory* directory, const unsigned short* name,
                                                        int length, unsigned short* shortName, int* shortLength)
{
    int dots = 0, dot = -1;
    bool blank = false;
    for (int i = 0; i < length; ++i) {
        if (name[i] == '.') {
            ++dots;
            dot = i;
        }
        if (name[i] == ' ')
            blank = true;
    }
    bool fits = !blank && dots <= 1 && dot != 0 && dot != length - 1 &&
                (dots == 0 ? length <= 8 : (dot <= 8 && length - dot - 1 <= 3)) &&
                CDOSPromptFileName::IsValidDOSFileName(name, length);
    for (int i = 0; fits && i < length; ++i)
        fits = name[i] < 0x80;
    if (fits) {
        for (int i = 0; i < length; ++i)
            shortName[i] = name[i];
        shortName[length] = 0;
        *shortLength = length;
        // Taken by another entry already: the long name stays long and gets a generated 8.3 name.
        CIndexEntry* existing = nullptr;
        unsigned int r = directory->LookupName(shortName, length, &existing);
        if (r == ERROR_FILE_NOT_FOUND)
            return 0;
        if (r)
            return r;
    }
    CDOSPromptFileName* names = ShortNames();
    if (!names)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (unsigned int r = names->CreateDOSPromptFileName(directory, name, length, shortName))
        return r;
    *shortLength = lstrlenW(shortName);
    return 0;
}
