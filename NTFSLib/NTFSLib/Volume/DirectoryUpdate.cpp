// Changing a directory's index: not yet supported, every change is refused.
#include "Volume/Directory.h"

unsigned int CDirectory::AllocateIndexRecord(int, long long* vcn, int* allocated)
{
    *vcn = -1;
    *allocated = 0;
    return ERROR_ACCESS_DENIED;
}

void CDirectory::ReleaseIndexRecord(long long) {}

unsigned int CDirectory::CreateIndexRecord(const unsigned char*, long long, CIndexRecord** block)
{
    *block = nullptr;
    return ERROR_ACCESS_DENIED;
}

unsigned int CDirectory::InsertIndexEntry(CBPlusTreeNode*, CIndexEntry*) { return ERROR_ACCESS_DENIED; }

unsigned int CDirectory::WriteNewIndexRecord(unsigned char*, long long) { return ERROR_ACCESS_DENIED; }

unsigned int CDirectory::WriteIndexRecord(CIndexRecord*) { return ERROR_ACCESS_DENIED; }
