/*
 * Layers plaintext sectors over an encrypted inner device. UnLockDrive has to succeed first: it
 * tries the metadata copies in turn, and the copy that yields keys also supplies the boot-sector
 * relocation and the hidden ranges. Later requests are cut by NextRun into runs that map alike;
 * reads fetch and then decrypt in place, while writes encrypt a private copy before storing it.
 * Until keys exist, reads and writes return false. After a successful unlock this object also
 * flushes and closes the inner device, at the latest in its destructor.
 */
#include "BitLockerDevice.h"

#include <algorithm>
#include <cstring>

#include "BitLockerFormat.h"
#include "CDevLogs.h"
#include "cipher/SectorCipher.h"
#include "metadata/Metadata.h"
#include "support/Memory.h"
#include "unlock/KeyUnlock.h"

namespace {

// Upper bound for one metadata read, 1 MiB: 2048 sectors of 512 bytes or 256 of 4096.
constexpr size_t kMetadataBufferSize = 0x100000;
// Writes are encrypted through a bounded buffer, one piece at a time.
constexpr size_t kWriteChunk = 0x100000;
// The given copy plus the three that AddListedCopies can add.
constexpr size_t kMaxCopies = 4;

}  // namespace

CBitLockerDevice::CBitLockerDevice() = default;

// After a failed first unlock m_info holds no device again, so destruction then leaves the
// caller's device open.
CBitLockerDevice::~CBitLockerDevice()
{
    if (!m_closed)
        Close();
    ReleaseKeys();
    // The buffer receives plaintext before it is encrypted in place, so a failed encryption can
    // leave some behind.
    secure_zero(m_writeBuffer.data(), m_writeBuffer.size());
}

void CBitLockerDevice::ReleaseKeys()
{
    free_aes_contexts(m_keys);
    m_keys = nullptr;
}

// Tries one metadata copy, whose position is a sector number. Members change only after the last
// check has passed, so a failed copy leaves earlier keys and ranges intact. A false result with
// refuse set tells UnLockDrive to stop; without it the next copy may be tried. The cache must
// point to a bl::StretchCache, because it is cast back to that type below.
bool CBitLockerDevice::TryUnlockCopy(long long position, const std::string& password, void* cache, bool& refuse)
{
    IStorageDevice* inner = m_info.device;
    long long total = inner->GetTotalSectors();
    // With 512-byte sectors count starts at 2048; for a copy at sector 999000 of 1000000 it drops
    // to 1000. A total of 0 or less means the size is unknown, and neither the clamp nor the upper
    // range check applies.
    long long count = static_cast<long long>(kMetadataBufferSize) / m_sectorSize;
    // A copy near the end of the partition is read as far as the partition goes.
    if (total > 0 && position < total && total - position < count)
        count = total - position;
    if (position < 0 || (total > 0 && position >= total)) {
        CDevLogs::Instance().WriteLog("unlock drive, read sector failed 1, pos = %lld, size = %d", position,
                                      static_cast<int>(count));
        return false;
    }
    bl::SecureBuffer block(static_cast<size_t>(count) * m_sectorSize);
    if (!inner->ReadSector(block.data(), position, count)) {
        CDevLogs::Instance().WriteLog("unlock drive, read sector failed 1, pos = %lld, size = %d", position,
                                      static_cast<int>(count));
        return false;
    }
    if (!is_metadata_valid(block.data(), block.size())) {
        CDevLogs::Instance().WriteLog("unlock drive metadata is invalid.");
        return false;
    }
    uint16_t current = 0, next = 0;
    if (!get_encryption_state(block.data(), block.size(), current, next) || current != bl::kStateEncrypted) {
        CDevLogs::Instance().WriteLog("unlock drive, encryption is paused or not finished (state %u, next %u).",
                                      current, next);
        // A state other than fully encrypted ends the whole attempt, since ReadSector decrypts
        // whatever it maps and would garble sectors still stored as plaintext.
        refuse = true;
        return false;
    }

    // The relocation fields must describe an area inside the partition, clear of the boot sectors.
    uint32_t bootCount = get_backup_sector_pos(block.data(), block.size());
    uint64_t backupBytes = get_boot_sector_pos(block.data(), block.size());
    long long backup = static_cast<long long>(backupBytes / static_cast<uint64_t>(m_sectorSize));
    // Keeping the byte offset below 2^62 keeps the signed sector arithmetic positive. For example,
    // 16 boot sectors backed up at byte 1048576 with 512-byte sectors start at sector 2048; that
    // passes if the partition has at least 2064 sectors.
    bool relocationOk = bootCount == 0 ||
                        (backupBytes % m_sectorSize == 0 && backupBytes < (1ull << 62) && backup >= bootCount &&
                         (total <= 0 || backup + bootCount <= total));
    if (!relocationOk) {
        CDevLogs::Instance().WriteLog("unlock drive metadata is invalid.");
        return false;
    }

    _aes_contexts* keys =
        init_key_param(block.data(), block.size(), password.c_str(), static_cast<bl::StretchCache*>(cache));
    if (!keys) {
        CDevLogs::Instance().WriteLog("unlock drive, init key failed.");
        return false;
    }

    // From here nothing can be rejected any more, so the old keys can be freed and the new layout
    // taken over.
    ReleaseKeys();
    m_keys = keys;
    m_bootSectorCount = bootCount;
    m_backupSector = backup;
    m_hidden.clear();
    if (bootCount)
        m_hidden.push_back({backup, backup + bootCount});
    uint64_t offsets[3] = {};
    get_block_metadata_offsets(block.data(), block.size(), offsets);
    // The copy in use is added to the listed ones in case the list leaves it out. A duplicate
    // range does no harm, as NextRun and TouchesHidden accept overlaps.
    std::vector<uint64_t> regions(offsets, offsets + 3);
    regions.push_back(static_cast<uint64_t>(position) * m_sectorSize);
    for (uint64_t offset : regions) {
        if (offset == 0 || offset >= (1ull << 62))
            continue;
        long long first = static_cast<long long>(offset / m_sectorSize);
        // The start is rounded down and the end up, so a region that covers only part of a sector
        // still hides that whole sector.
        long long end = static_cast<long long>((offset + bl::kMetadataRegionSize + m_sectorSize - 1) / m_sectorSize);
        m_hidden.push_back({first, end});
    }
    std::sort(m_hidden.begin(), m_hidden.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    return true;
}

// Reads the start of the first candidate again and appends the copies it names, skipping zero,
// huge and already listed offsets. If the read or the parsing fails, the list keeps its single
// entry and the loop in UnLockDrive ends.
void CBitLockerDevice::AddListedCopies(std::vector<long long>& candidates)
{
    long long first = candidates.front();
    // Rounded up to whole sectors: 8 of 512 bytes, or 1 of 4096.
    size_t perProbe = static_cast<size_t>((4096 + m_sectorSize - 1) / m_sectorSize);
    bl::SecureBuffer block(perProbe * static_cast<size_t>(m_sectorSize));
    uint64_t offsets[3];
    if (first < 0 || !m_info.device->ReadSector(block.data(), first, static_cast<long long>(perProbe)) ||
        !get_block_metadata_offsets(block.data(), block.size(), offsets))
        return;
    for (uint64_t off : offsets) {
        long long s = static_cast<long long>(off / static_cast<uint64_t>(m_sectorSize));
        if (off != 0 && off < (1ull << 62) && std::find(candidates.begin(), candidates.end(), s) == candidates.end())
            candidates.push_back(s);
    }
}

// Unlocks with the password and returns true as soon as one copy gives keys. On failure the
// earlier device and sector size are put back, so the object is as it was before the call.
bool CBitLockerDevice::UnLockDrive(_DEVICE_INFO& info, const std::string& password)
{
    CDevLogs::Instance().WriteLog("bitlocker unlock entry.");
    if (!info.device || info.bitLocker == 0) {
        CDevLogs::Instance().WriteLog("unlock drive, not a bitlocker drive.");
        return false;
    }
    int innerSize = info.device->GetSectorSize();
    int sectorSize = innerSize == 0 ? 512 : innerSize;
    // Only a size that the cipher code returns unchanged is accepted; an inner size of 0 has
    // already become 512.
    if (cipher_sector_size(sectorSize) != sectorSize) {
        CDevLogs::Instance().WriteLog("unlock drive, unsupported sector size %d.", sectorSize);
        return false;
    }
    _DEVICE_INFO saved = m_info;
    int savedSize = m_sectorSize;
    // Set before the attempts because TryUnlockCopy and AddListedCopies read both members.
    m_info = info;
    m_sectorSize = sectorSize;

    // The given copy first, then the other copies it or the first readable copy lists.
    std::vector<long long> candidates{info.metadataPosition};
    bl::StretchCache cache;
    // The size is read again on each pass, since the list can grow after the first copy fails. One
    // cache serves the attempts of this call.
    for (size_t i = 0; i < candidates.size() && i < kMaxCopies; ++i) {
        bool refuse = false;
        if (TryUnlockCopy(candidates[i], password, &cache, refuse))
            return true;
        if (refuse)
            break;
        if (i == 0)
            AddListedCopies(candidates);
    }
    m_info = saved;
    m_sectorSize = savedSize;
    return false;
}

bool CBitLockerDevice::Open() { return true; }

// Repeated calls do nothing, which lets the destructor follow an explicit Close. The flush has to
// come before the inner device is closed.
bool CBitLockerDevice::Close()
{
    if (m_closed)
        return true;
    m_closed = true;
    if (m_info.device) {
        m_info.device->Flush();
        m_info.device->Close();
    }
    return true;
}

int CBitLockerDevice::GetSectorSize() { return m_info.device ? m_info.device->GetSectorSize() : 0; }

long long CBitLockerDevice::GetTotalSectors() { return m_info.device ? m_info.device->GetTotalSectors() : 0; }

void CBitLockerDevice::StartCache()
{
    if (m_info.device)
        m_info.device->StartCache();
}

bool CBitLockerDevice::Flush() { return m_info.device ? m_info.device->Flush() : true; }

const char* CBitLockerDevice::GetBSDName() { return m_info.device ? m_info.device->GetBSDName() : ""; }

// The offset must be where the bytes lie on disk, not their logical place: for a relocated boot
// sector ReadSector passes the offset in the backup area. EncryptData follows the same rule.
bool CBitLockerDevice::DecryptData(long long offset, char* buffer, unsigned int length)
{
    if (!m_info.device || !m_keys || !buffer || offset < 0)
        return false;
    auto* p = reinterpret_cast<uint8_t*>(buffer);
    return decrypt_sector(m_keys, m_sectorSize, length, p, static_cast<uint64_t>(offset), p);
}

bool CBitLockerDevice::EncryptData(long long offset, char* buffer, unsigned int length)
{
    if (!m_info.device || !m_keys || !buffer || offset < 0)
        return false;
    auto* p = reinterpret_cast<uint8_t*>(buffer);
    return encrypt_sector(m_keys, m_sectorSize, length, p, static_cast<uint64_t>(offset), p);
}

// Returns the longest stretch from sector that maps one way, at least one sector when remaining is
// positive, so the callers' loops advance. With 16 boot sectors kept at 2048, a request for 20
// sectors from 10 first gives 6 sectors at physical 2058, then continues at 16.
CBitLockerDevice::Run CBitLockerDevice::NextRun(long long sector, long long remaining) const
{
    long long b = m_bootSectorCount;
    if (sector < b)
        return {Run::Mapped, m_backupSector + sector, std::min(remaining, b - sector)};
    long long limit = remaining;
    for (const Range& r : m_hidden) {
        if (sector >= r.first && sector < r.end)
            return {Run::Hidden, sector, std::min(remaining, r.end - sector)};
        // A mapped run stops where the next hidden range starts. With 2048 to 2063 hidden, 30
        // sectors from 2040 split into 8 mapped, 16 hidden and 6 mapped.
        if (r.first > sector)
            limit = std::min(limit, r.first - sector);
    }
    return {Run::Mapped, sector, limit};
}

// Compares logical numbers with half-open ranges. If 2048 is the first hidden sector, 8 sectors
// from 2040 pass and 9 do not. Relocated boot sectors stay writable, although their physical place
// is in a hidden range.
bool CBitLockerDevice::TouchesHidden(long long first, long long count) const
{
    for (const Range& r : m_hidden)
        if (first < r.end && r.first < first + count)
            return true;
    return false;
}

// A count of 0 succeeds without touching the device. On failure the buffer may already be partly
// filled.
bool CBitLockerDevice::ReadSector(void* buffer, long long firstSector, long long count)
{
    if (!buffer || !m_info.device || !m_keys || firstSector < 0 || count < 0)
        return false;
    auto* out = static_cast<char*>(buffer);
    long long sector = firstSector;
    long long left = count;
    while (left > 0) {
        Run run = NextRun(sector, left);
        size_t bytes = static_cast<size_t>(run.count) * m_sectorSize;
        if (run.kind == Run::Hidden) {
            std::memset(out, 0, bytes);
        } else {
            if (!m_info.device->ReadSector(out, run.physical, run.count))
                return false;
            // Decrypting in 1 MiB pieces keeps each length within the unsigned int that
            // DecryptData takes, however long the run is.
            for (size_t done = 0; done < bytes; done += kWriteChunk) {
                size_t n = std::min(kWriteChunk, bytes - done);
                if (!DecryptData(run.physical * m_sectorSize + static_cast<long long>(done), out + done,
                                 static_cast<unsigned int>(n)))
                    return false;
            }
        }
        out += bytes;
        sector += run.count;
        left -= run.count;
    }
    return true;
}

bool CBitLockerDevice::WriteSector(void* buffer, long long firstSector, long long count)
{
    if (!buffer || !m_info.device || !m_keys || firstSector < 0 || count < 0)
        return false;
    // Nothing is written when any part of the request would land on metadata or the backup area.
    if (TouchesHidden(firstSector, count))
        return false;
    return InnerWriteSector(static_cast<const uint8_t*>(buffer), firstSector, count);
}

// Expects a range already cleared by WriteSector. If a piece fails, the pieces before it are
// already on the device.
bool CBitLockerDevice::InnerWriteSector(const uint8_t* data, long long first, long long count)
{
    // One buffer is kept for the whole object, so writes on the same object must not overlap.
    if (m_writeBuffer.size() < kWriteChunk)
        m_writeBuffer.resize(kWriteChunk);
    long long perChunk = static_cast<long long>(kWriteChunk) / m_sectorSize;
    long long sector = first;
    long long left = count;
    while (left > 0) {
        Run run = NextRun(sector, left);
        if (run.kind == Run::Hidden)
            return false;
        for (long long done = 0; done < run.count; done += perChunk) {
            long long n = std::min(perChunk, run.count - done);
            size_t bytes = static_cast<size_t>(n) * m_sectorSize;
            char* buf = reinterpret_cast<char*>(m_writeBuffer.data());
            // Encryption works in place, so it runs on this copy and the caller's data stays
            // plaintext.
            std::memcpy(buf, data, bytes);
            long long physical = run.physical + done;
            if (!EncryptData(physical * m_sectorSize, buf, static_cast<unsigned int>(bytes)) ||
                !m_info.device->WriteSector(buf, physical, n))
                return false;
            data += bytes;
        }
        sector += run.count;
        left -= run.count;
    }
    return true;
}
