// A directory's times follow the changes of its names.
#include "CDevLogs.h"
#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/FileHandleIndex.h"
#include "Volume/NTFSVolume.h"

namespace {
constexpr long long kTicksPerSecond = 10000000;
} // namespace

void CNTFSVolume::TouchDirectory(CDirectory* directory)
{
    CFullFileRecord* record = directory ? directory->GetRecord() : nullptr;
    CAttribute* si = record ? record->GetAttribute(AttributeStandardInformation, nullptr, 0, 0) : nullptr;
    const uint8_t* value = nullptr;
    if (!si || si->GetResidentValue(&value) < offsetof(_STANDARD_INFORMATION, FileAttributes))
        return;
    long long now = NtfsNowTicks();
    // Times are shown to the second: a change within the second the directory already shows
    // costs no write, so that many changes in a row write its record once a second at most.
    const long long shown = static_cast<long long>(GetLe64(value + offsetof(_STANDARD_INFORMATION, ModificationTime)));
    if (shown / kTicksPerSecond == now / kTicksPerSecond)
        return;
    // The record gets the modification time in $STANDARD_INFORMATION and in its names (the
    // change time with every write), and the index entries that copy its names follow, as a
    // close does for a file. The change of names itself is done: a failure here only loses time.
    unsigned int r = UpdateFileRecord(record, static_cast<long long*>(nullptr), &now, nullptr) ? 0 : m_iLastError;
    if (!r)
        r = UpdateIndexEntries(this, record);
    if (r)
        CDevLogs::Instance().WriteLog("NTFS: directory %lld: its new times could not be written (%u)",
                                      record->GetRecordNumber(), r);
}
