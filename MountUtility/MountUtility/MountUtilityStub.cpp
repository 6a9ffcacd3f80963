/*
 * Stands in for BitLocker support: detection and metadata lookup answer false and mounting fails
 * with the unlock error. The device half refuses to unlock, read or write, and passes size and
 * name queries on to the inner device when m_info holds one.
 */
#include "BitLockerDevice.h"
#include "MountUtility.h"

// Placeholder until BitLocker lands: nothing is recognised as encrypted.
IVolume* CMountUtility::MountDevice(_DEVICE_INFO&, const char*) { m_lastError = 0x1000; return nullptr; }
// The position is left unwritten, so a caller may use it only after a true answer.
bool CMountUtility::IsBitLocker(CCollectedVolumeDeviceInfoStruct*, IStorageDevice*, long long&) { return false; }
bool CMountUtility::GetBitLockerMetaDataPos(IStorageDevice*, std::vector<uint64_t>&, long long&) { return false; }
bool CMountUtility::GetBitLockerMetaDataPosition(IStorageDevice*, std::vector<uint64_t>&) { return false; }
bool CMountUtility::GetBitLockerMetaDataPositionFromFile(IVolume*, const char*, std::vector<uint64_t>&) { return false; }

CBitLockerDevice::CBitLockerDevice() = default;
CBitLockerDevice::~CBitLockerDevice() = default;
bool CBitLockerDevice::UnLockDrive(_DEVICE_INFO&, const std::string&) { return false; }
bool CBitLockerDevice::Open() { return true; }
// Closing touches nothing but this flag; the borrowed inner device stays open.
bool CBitLockerDevice::Close() { m_closed = true; return true; }
bool CBitLockerDevice::ReadSector(void*, long long, long long) { return false; }
bool CBitLockerDevice::WriteSector(void*, long long, long long) { return false; }
int CBitLockerDevice::GetSectorSize() { return m_info.device ? m_info.device->GetSectorSize() : 0; }
long long CBitLockerDevice::GetTotalSectors() { return m_info.device ? m_info.device->GetTotalSectors() : 0; }
void CBitLockerDevice::StartCache() {}
bool CBitLockerDevice::Flush() { return true; }
// Without an inner device the answer is an empty string, so callers need no null check.
const char* CBitLockerDevice::GetBSDName() { return m_info.device ? m_info.device->GetBSDName() : ""; }
