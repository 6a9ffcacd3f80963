#include "CFuseObject.h"

// Placeholder until the bridge lands: an empty operations table.
long long CFuseObject::m_s_totalSectors = 0;
int CFuseObject::m_s_sectorSize = 0;

CFuseObject& CFuseObject::Instance()
{
    static CFuseObject object;
    return object;
}
CFuseObject::CFuseObject() = default;
void CFuseObject::FlushOpenFiles() {}
void CFuseObject::SetOpenFileCache(bool) {}
