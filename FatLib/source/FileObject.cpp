#include "FileObject.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "FATVolume.h"

CFATFileObject::CFATFileObject(CFATVolume& volume, const CDirectoryEntry& entry) : m_volume(volume), m_entry(entry)
{
    m_entry.SetModified(false);
}

bool CFATFileObject::BuildRuns()
{
    IFATTable* table = m_volume.Table();
    const CFATBoot& boot = m_volume.Boot();
    m_data->Clear();
    m_allocatedClusters = 0;
    m_lastCluster = 0xFFFFFFFF;
    m_damaged = false;
    const uint32_t first = m_entry.GetFirstCluster();
    const uint64_t clusterBytes = boot.GetClusterBytes();
    const uint64_t needed = (static_cast<uint64_t>(m_entry.GetSize()) + clusterBytes - 1) / clusterBytes;
    if (first == 0) {
        m_damaged = needed != 0;
        return true;
    }
    if (!table->IsClusterValid(first)) return false;  // a bad first cluster fails the open
    bool complete = false;
    const std::vector<uint32_t> chain = table->GetChain(first, &complete);
    for (uint32_t c : chain) m_data->AddData(table->ConvertToSector(c), boot.GetSectorsPerCluster());
    m_allocatedClusters = chain.size();
    m_lastCluster = chain.back();
    m_damaged = !complete || chain.size() < needed;
    return true;
}

bool CFATFileObject::Open()
{
    if (m_entry.IsDirectory() || !m_volume.Table()) return false;
    m_data = std::make_unique<CFileData>(m_volume, m_volume.Boot().GetBytesPerSector());
    m_io = std::make_unique<CByteIO>(*m_data);
    if (!BuildRuns()) {
        m_io.reset();
        m_data.reset();
        return false;
    }
    m_position = 0;
    return true;
}

bool CFATFileObject::ReadFile(uint8_t* buffer, uint32_t count, uint32_t* done)
{
    if (done) *done = 0;
    if (!buffer || m_closed || !m_io) return false;
    const uint32_t n = m_io->Read(m_position, m_entry.GetSize(), buffer, count);
    m_position += n;
    if (done) *done = n;
    return n != 0;
}

bool CFATFileObject::ExpandDataList(uint64_t end)
{
    const uint64_t clusterBytes = m_volume.Boot().GetClusterBytes();
    const uint64_t allocated = m_allocatedClusters * clusterBytes;
    if (end <= allocated) return true;
    const uint64_t want = (end - allocated + clusterBytes - 1) / clusterBytes;
    IFATTable* table = m_volume.Table();
    std::vector<_CLUSTER_RUN> runs;
    const bool hadFirst = m_entry.GetFirstCluster() != 0;
    if (want > 0xFFFFFFFFULL ||
        !table->AllocateCluster(hadFirst ? m_lastCluster : 0xFFFFFFFF, static_cast<uint32_t>(want), runs)) {
        m_volume.NoteAllocationFailure(want > 0xFFFFFFFFULL ? 0xFFFFFFFF : static_cast<uint32_t>(want));
        return false;
    }
    for (const _CLUSTER_RUN& r : runs)
        m_data->AddData(table->ConvertToSector(r.first), static_cast<uint64_t>(r.count) * table->GetSectorPerCluster());
    if (!hadFirst) m_entry.SetFirstCluster(runs.front().first);
    m_lastCluster = runs.back().first + runs.back().count - 1;
    m_allocatedClusters += want;
    return true;
}

bool CFATFileObject::WriteFile(const uint8_t* buffer, uint32_t count, uint32_t* done)
{
    if (done) *done = 0;
    if (!buffer || m_closed || !m_io || m_damaged || count == 0) return false;
    // FAT sizes are 32-bit: a write is cut at 4 GiB − 1.
    const uint64_t limit = 0xFFFFFFFFULL;
    if (m_position >= limit) {
        m_volume.NoteError(EFBIG);
        return false;
    }
    count = static_cast<uint32_t>(std::min<uint64_t>(count, limit - m_position));
    if (!ExpandDataList(m_position + count)) {
        WriteBack();  // a first cluster may have been set before the failure
        return false;
    }
    const uint32_t n = m_io->Write(m_position, buffer, count);
    m_position += n;
    if (m_position > m_entry.GetSize()) m_entry.UpdateSize(static_cast<uint32_t>(m_position));
    if (n) m_entry.UpdateModifyTime();
    const bool written = WriteBack();
    if (done) *done = n;
    return n != 0 && written;
}

bool CFATFileObject::SeekFile(uint64_t position)
{
    if (m_closed || !m_io) return false;
    m_position = std::min<uint64_t>(position, m_entry.GetSize());
    return m_position == position;
}

bool CFATFileObject::Truncate(long long size)
{
    if (size > 0xFFFFFFFFLL) m_volume.NoteError(EFBIG);
    if (m_closed || !m_io || size < 0 || size > 0xFFFFFFFFLL) return false;
    const uint64_t oldSize = m_entry.GetSize();
    const uint64_t newSize = static_cast<uint64_t>(size);
    if (newSize == oldSize) return true;
    if (m_damaged) return false;
    if (newSize > oldSize) {
        // Room for the whole growth first, so that a full volume changes nothing.
        if (!ExpandDataList(newSize)) {
            WriteBack();
            return false;
        }
        const uint64_t saved = m_position;
        m_position = oldSize;
        std::vector<uint8_t> zeros(std::min<uint64_t>(newSize - oldSize, 1 << 20), 0);
        bool ok = true;
        while (ok && m_position < newSize) {
            const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(zeros.size(), newSize - m_position));
            uint32_t done = 0;
            ok = WriteFile(zeros.data(), chunk, &done) && done == chunk;
        }
        m_position = std::min<uint64_t>(saved, m_entry.GetSize());
        return ok;
    }
    IFATTable* table = m_volume.Table();
    const uint64_t clusterBytes = m_volume.Boot().GetClusterBytes();
    const uint64_t keep = (newSize + clusterBytes - 1) / clusterBytes;
    const uint32_t first = m_entry.GetFirstCluster();
    // The entry is cut first: a crash in between leaves lost clusters, never a size the chain
    // does not hold.
    m_entry.UpdateSize(static_cast<uint32_t>(newSize));
    if (keep == 0) m_entry.SetFirstCluster(0);
    m_entry.UpdateModifyTime();
    if (!WriteBack()) return false;
    bool ok = true;
    if (keep < m_allocatedClusters) ok = table->TruncateClusterList(first, static_cast<uint32_t>(keep));
    if (!BuildRuns()) return false;
    return ok;
}

bool CFATFileObject::SetTimes(const long long* access, const long long* write)
{
    if (m_closed) return false;
    m_entry.SetTimes(access, write);
    return WriteBack();
}

void CFATFileObject::Close()
{
    m_closed = true;
    m_io.reset();
    m_data.reset();
}

void CFATFileObject::UpdateEntry(const CDirectoryEntry& entry)
{
    m_entry = entry;
    m_entry.SetModified(false);
}

bool CFATFileObject::WriteBack()
{
    if (m_closed || !m_entry.IsModified()) return true;
    if (!m_volume.WriteEntry(m_entry)) return false;
    m_entry.SetModified(false);
    return true;
}
