// Check disk's entry on the volume and its view of the volume's bitmaps.
#include <cstdio>
#include <memory>
#include <new>

#include "Volume/Chkdsk.h"
#include "Volume/NTFSVolume.h"

void ChkdskBitmapsOf(CNTFSVolume*, IChkdskBitmap** mftBitmap, IChkdskBitmap** clusterBitmap)
{
    *mftBitmap = nullptr;
    *clusterBitmap = nullptr;
}

void CNTFSVolume::CheckDisk(IPriorityController* controller)
{
    if (!controller)
        return;
    if (!IsMounted()) {
        printf("Mount volume failed, chkdsk stopped.\n");
        fflush(stdout);
        return;
    }
    auto chkdsk = std::make_unique<CNTFSChkdsk>(controller);
    chkdsk->CheckDisk(this, 0);
}
