#pragma once
// What a close carries from a file's record to its names: sizes in every
// $FILE_NAME, and sizes and times in the index entries that hold a copy.
class CFullFileRecord;
class CNTFSVolume;

// The current time in FILETIME ticks.
long long NtfsNowTicks();
void SetFileNameSizes(CFullFileRecord* record);
unsigned int UpdateIndexEntries(CNTFSVolume* volume, CFullFileRecord* record);
