#include "FileReader.h"

#include <algorithm>
#include <cstring>

#include "FATVolume.h"

void CFileData::AddData(uint64_t firstSector, uint64_t sectors)
{
    if (!m_runs.empty() && m_runs.back().firstSector + m_runs.back().sectors == firstSector)
        m_runs.back().sectors += sectors;
    else
        m_runs.push_back({firstSector, sectors});
    m_capacity += sectors;
}

uint64_t CFileData::InnerIO(uint64_t sector, uint64_t count, uint8_t* buffer, bool write)
{
    uint64_t moved = 0;
    uint64_t runStart = 0;
    for (const _DATA_RUN& run : m_runs) {
        if (moved == count) break;
        const uint64_t pos = sector + moved;
        if (pos >= runStart + run.sectors) {
            runStart += run.sectors;
            continue;
        }
        const uint64_t into = pos - runStart;
        const uint64_t n = std::min(count - moved, run.sectors - into);
        uint8_t* p = buffer + moved * m_sectorSize;
        const bool ok = write ? m_volume.WriteSectors(p, run.firstSector + into, n)
                              : m_volume.ReadSectors(p, run.firstSector + into, n);
        if (!ok) break;
        moved += n;
        runStart += run.sectors;
    }
    return moved;
}

namespace {
// Walks `count` bytes from `position` in sector pieces: runs of whole sectors go to
// `whole(sector, sectors, done)`, which answers the sectors it moved; a part of one sector to
// `part(sector, offset, bytes, done)`, which answers false on failure. The bytes moved.
template <class Whole, class Part>
uint32_t WalkSectors(uint32_t sectorSize, uint64_t position, uint32_t count, Whole whole, Part part)
{
    uint32_t done = 0;
    while (done < count) {
        const uint64_t pos = position + done;
        const uint64_t s = pos / sectorSize;
        const uint32_t off = static_cast<uint32_t>(pos % sectorSize);
        const uint32_t left = count - done;
        if (off == 0 && left >= sectorSize) {
            const uint64_t sectors = left / sectorSize;
            const uint64_t moved = whole(s, sectors, done);
            done += static_cast<uint32_t>(moved * sectorSize);
            if (moved < sectors) break;
            continue;
        }
        const uint32_t n = std::min(left, sectorSize - off);
        if (!part(s, off, n, done)) break;
        done += n;
    }
    return done;
}
} // namespace

uint32_t CByteIO::Read(uint64_t position, uint64_t fileSize, uint8_t* buffer, uint32_t count)
{
    if (!buffer || position >= fileSize) return 0;
    count = static_cast<uint32_t>(std::min<uint64_t>(count, fileSize - position));
    const uint32_t ss = m_data.GetSectorSize();
    std::vector<uint8_t> sector(ss);
    return WalkSectors(
        ss, position, count,
        [&](uint64_t s, uint64_t sectors, uint32_t done) { return m_data.InnerIO(s, sectors, buffer + done, false); },
        [&](uint64_t s, uint32_t off, uint32_t n, uint32_t done) {
            if (m_data.InnerIO(s, 1, sector.data(), false) != 1) return false;
            std::memcpy(buffer + done, sector.data() + off, n);
            return true;
        });
}

bool CByteIO::WriteInSector(uint64_t sector, uint32_t offset, const uint8_t* buffer, uint32_t n)
{
    const uint32_t ss = m_data.GetSectorSize();
    if (offset + n > ss) return false;
    std::vector<uint8_t> buf(ss);
    if (m_data.InnerIO(sector, 1, buf.data(), false) != 1) return false;
    std::memcpy(buf.data() + offset, buffer, n);
    return m_data.InnerIO(sector, 1, buf.data(), true) == 1;
}

uint32_t CByteIO::Write(uint64_t position, const uint8_t* buffer, uint32_t count)
{
    if (!buffer || count == 0) return 0;
    return WalkSectors(
        m_data.GetSectorSize(), position, count,
        [&](uint64_t s, uint64_t sectors, uint32_t done) {
            // The source is const; the device interface is not, but writes do not change it.
            return m_data.InnerIO(s, sectors, const_cast<uint8_t*>(buffer + done), true);
        },
        [&](uint64_t s, uint32_t off, uint32_t n, uint32_t done) { return WriteInSector(s, off, buffer + done, n); });
}
