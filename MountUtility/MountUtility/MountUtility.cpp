/*
 * Recognises BitLocker partitions and mounts them. Detection checks the boot sector, then probes
 * the metadata offsets named there; for some device types it falls back to offsets stored in files
 * of a readable FAT or exFAT volume on the same device. The result is the sector number of a valid
 * metadata copy. Mounting unlocks the device through CBitLockerDevice and offers the plaintext to
 * the file system engines in turn.
 */
#include "MountUtility.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "BitLockerDevice.h"
#include "CDevLogs.h"
#include "CharConverter.h"
#include "metadata/Metadata.h"
#include "LeView.h"

namespace {

constexpr size_t kProbeSize = 4096;
// Detection never follows more candidates than this, whatever the disk lists.
constexpr size_t kMaxCandidates = 16;
constexpr size_t kMaxNameBytes = 126;

// Only these types get the slower search through files in IsBitLocker.
bool IsDiscoveryDeviceType(uint32_t type) { return type == 1 || type == 2 || type == 7 || type == 9; }

// Sizes of 0 or below become 512, so the divisions by the sector size further down cannot divide
// by zero.
int SectorSizeOf(IStorageDevice* device)
{
    int size = device->GetSectorSize();
    return size > 0 ? size : 512;
}

// Names of the files that carry the metadata offsets on a discovery volume.
bool IsDiscoveryFileName(const char* name)
{
    // The form with a space is matched anywhere in the name, as in "A 1. BL", which the ending
    // test below would miss. That test takes mixed case such as "x.bL", but not a bare ".BL".
    if (std::strstr(name, ". BL") || std::strstr(name, ". bl"))
        return true;
    size_t n = std::strlen(name);
    return n > 3 && name[n - 3] == '.' && (name[n - 2] == 'B' || name[n - 2] == 'b') &&
           (name[n - 1] == 'L' || name[n - 1] == 'l');
}

}  // namespace

CMountUtility::CMountUtility() = default;
CMountUtility::~CMountUtility() = default;

// Returns null and sets m_lastError on failure. A failed unlock leaves the caller's device open;
// if no engine accepts the plaintext, destroying the unlocked device flushes and closes it.
IVolume* CMountUtility::MountDevice(_DEVICE_INFO& info, const char* password)
{
    auto device = std::make_unique<CBitLockerDevice>();
    if (!password || !device->UnLockDrive(info, password)) {
        m_lastError = kUnlockFailed;
        return nullptr;
    }
    IVolume* volume = OpenFATVolume(device.get());
    if (!volume)
        volume = OpenEXFATVolume(device.get());
    if (!volume)
        volume = OpenNtfsVolume(device.get());
    if (!volume) {
        m_lastError = kNoEngine;
        return nullptr;
    }
    m_lastError = 0;
    // The volume was opened on a raw pointer to this device, so the device is kept here to outlive
    // the call. A later successful mount replaces it.
    m_device = std::move(device);
    return volume;
}

// Sets position only when it returns true. A null info is allowed and merely rules out the search
// through files.
bool CMountUtility::IsBitLocker(CCollectedVolumeDeviceInfoStruct* info, IStorageDevice* device, long long& position)
{
    if (!device)
        return false;
    int sectorSize = SectorSizeOf(device);
    // The header parser gets a pointer without a length, so the buffer holds at least 4096 zeroed
    // bytes even though just one sector is read.
    std::vector<uint8_t> sector(std::max<size_t>(kProbeSize, static_cast<size_t>(sectorSize)), 0);
    if (!device->ReadSector(sector.data(), 0, 1))
        return false;
    // An ordinary NTFS volume carries this name at byte 3 and is ruled out before any probing.
    if (std::memcmp(sector.data() + 3, "NTFS    ", 8) == 0)
        return false;
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        CDevLogs::Instance().WriteLog("CMountUtility::IsBitLocker, check flag error.");
        return false;
    }
    CDevLogs::Instance().WriteLog("CMountUtility::IsBitLocker falg is valid");

    uint64_t found[3] = {};
    get_metadata_pos_from_vol_header(sector.data(), found, 3);
    // Entries left at zero are kept on purpose: they make sector 0 a candidate, which can name
    // further offsets.
    std::vector<uint64_t> offsets(found, found + 3);
    if (GetBitLockerMetaDataPos(device, offsets, position))
        return true;
    if (!info || !IsDiscoveryDeviceType(info->deviceType))
        return false;
    offsets.clear();
    GetBitLockerMetaDataPosition(device, offsets);
    return !offsets.empty() && GetBitLockerMetaDataPos(device, offsets, position);
}

// Takes byte offsets and gives back the sector number of the first valid copy, in list order.
bool CMountUtility::GetBitLockerMetaDataPos(IStorageDevice* device, std::vector<uint64_t>& offsets,
                                            long long& position)
{
    if (!device)
        return false;
    int sectorSize = SectorSizeOf(device);
    // Gives 8 sectors of 512 bytes, 1 of 4096, and still 1 when a sector is larger than the probe.
    long long perProbe = std::max<long long>(1, static_cast<long long>(kProbeSize) / sectorSize);
    std::vector<uint8_t> buffer(static_cast<size_t>(perProbe * sectorSize));
    long long total = device->GetTotalSectors();

    std::vector<long long> candidates;
    // Duplicates are judged by sector, not by byte: with 512-byte sectors, offsets 0 and 100 count
    // as one candidate.
    auto add = [&](uint64_t byteOffset) {
        long long s = static_cast<long long>(byteOffset / static_cast<uint64_t>(sectorSize));
        if (byteOffset >= (1ull << 62) || candidates.size() >= kMaxCandidates ||
            std::find(candidates.begin(), candidates.end(), s) != candidates.end())
            return;
        candidates.push_back(s);
    };
    for (uint64_t offset : offsets)
        add(offset);

    // Indexed because add can grow the vector during the loop, which would invalidate iterators.
    for (size_t i = 0; i < candidates.size(); ++i) {
        long long s = candidates[i];
        // Cleared so that bytes of the previous copy cannot pass for part of this one.
        std::fill(buffer.begin(), buffer.end(), 0);
        if ((total > 0 && s + perProbe > total) || !device->ReadSector(buffer.data(), s, perProbe)) {
            // An unreadable copy is no reason to give up on the others.
            CDevLogs::Instance().WriteLog("read sector failed, pos %lld", s);
            continue;
        }
        bool valid = is_metadata_valid(buffer.data(), buffer.size());
        CDevLogs::Instance().WriteLog("pos : %lld, bRslt = %d\n", s, valid ? 1 : 0);
        if (valid) {
            position = s;
            return true;
        }
        uint64_t more[3];
        // Only sector 0 may add candidates, and it can be listed only once, so this expansion
        // happens at most once.
        if (s == 0 && get_metadata_position(buffer.data(), more))
            for (uint64_t offset : more)
                add(offset);
    }
    return false;
}

// Works on the device as it is, before any unlocking. The volume opened here belongs to this
// function, which unmounts and deletes it whether or not a file was found.
bool CMountUtility::GetBitLockerMetaDataPosition(IStorageDevice* device, std::vector<uint64_t>& offsets)
{
    CDevLogs::Instance().WriteLog("check fat file system entry.");
    IVolume* volume = OpenFATVolume(device);
    // Standard output belongs to the check form's progress lines: notes go to the log.
    if (volume)
        CDevLogs::Instance().WriteLog("Open fat volume success.");
    else
        volume = OpenEXFATVolume(device);
    if (!volume) {
        CDevLogs::Instance().WriteLog("open volume from file system failed.");
        return false;
    }

    bool found = false;
    // A capacity of 16 bytes needs (16 + 1) / 2 + 1 units.
    constexpr int kPatternCapacity = 16;
    unsigned short pattern[kPatternCapacity] = {};
    _FIND_FILE_DATA record;
    std::memset(&record, 0, sizeof(record));
    // A listing is the directory followed by a plain "*" (the converted "*" would name a file).
    void* find = nullptr;
    int bytes = UTF8ToUTF16("/", pattern, kPatternCapacity);
    // The check leaves room for the star and the terminator. If the directory converts to 2 bytes,
    // the star goes to index 1 and the zero to index 2.
    if (bytes > 0 && bytes / 2 + 1 < kPatternCapacity) {
        pattern[bytes / 2] = u'*';
        pattern[bytes / 2 + 1] = 0;
        find = volume->FindFirstFile(pattern, &record);
    }
    if (find) {
        do {
            char name[kMaxNameBytes + 1] = {};
            // Forces an end to the name before it is converted.
            record.cFileName[511] = 0;
            if (UTF16ToUTF8(record.cFileName, name, sizeof(name)) >= 0 && IsDiscoveryFileName(name)) {
                std::string path = std::string("/") + name;
                // A matching file without usable offsets does not end the search; the next entry
                // is tried.
                if (GetBitLockerMetaDataPositionFromFile(volume, path.c_str(), offsets)) {
                    found = true;
                    break;
                }
            }
            std::memset(&record, 0, sizeof(record));
        } while (volume->FindNextFile(find, &record));
        volume->CloseFindHandle(find);
    }
    if (found)
        CDevLogs::Instance().WriteLog("check fat file system success.");
    volume->Umount();
    delete volume;
    return found;
}

// Reads up to 512 bytes from the start of the file and takes at most three offsets. The caller's
// list is cleared only after a successful read.
bool CMountUtility::GetBitLockerMetaDataPositionFromFile(IVolume* volume, const char* path,
                                                         std::vector<uint64_t>& offsets)
{
    if (!volume || !path)
        return false;
    // Capacity 1,023 bytes admits the 512 units of an engine path in a 1,024-unit buffer.
    unsigned short enginePath[1024] = {};
    if (UTF8ToUTF16(path, enginePath, 1023) < 0)
        return false;
    void* file = volume->CreateFile(enginePath, 0, OPEN_EXISTING, 0);
    if (!file)
        return false;
    uint8_t head[512] = {};
    int done = 0;
    bool read = volume->ReadFile(file, head, sizeof(head), &done) && done > 0;
    // Closed before the result is checked, so a failed read does not leak the handle.
    volume->CloseFileHandle(file);
    if (!read)
        return false;
    offsets.clear();
    // The view covers only the bytes really read, so a short file is not parsed beyond its end.
    LeView view(head, static_cast<size_t>(done));
    for (size_t at : {16u, 24u, 32u}) {
        uint64_t value = 0;
        if (view.u64(at, value) && value != 0) {
            CDevLogs::Instance().WriteLog("find volume pos : %lld", static_cast<long long>(value));
            offsets.push_back(value);
        }
    }
    return !offsets.empty();
}
