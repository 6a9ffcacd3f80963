#include "Volume/Chkdsk.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/NTFSVolume.h"

namespace {
void SyslogSink(int priority, const char* line)
{
    syslog(priority, "%s", line);
}

int MatchRecordNumber(CChainElement* e, void* p)
{
    return static_cast<CFullFileRecord*>(e)->GetRecordNumber() == *static_cast<long long*>(p);
}

constexpr long long kBootAreaBytes = 8192;

struct FreeRuns {
    void operator()(_LITEM_LIST* p) const { std::free(p); }
};
} // namespace

CNTFSChkdsk::~CNTFSChkdsk()
{
    if (m_thread.joinable())
        m_thread.join();
}

void CNTFSChkdsk::Log(int priority, const char* format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    (m_pLog ? m_pLog : SyslogSink)(priority, line);
}

void CNTFSChkdsk::Progress(long long percent)
{
    if (!m_pProgress)
        return;
    fprintf(m_pProgress, "%lld%%\n", percent);
    fflush(m_pProgress);
}

void CNTFSChkdsk::CheckDisk(CNTFSVolume* volume, int threaded)
{
    m_pVolume = volume;
    if (!threaded) {
        CheckDiskThread();
        return;
    }
    if (m_bRunning)
        return;
    if (m_thread.joinable())
        m_thread.join();
    m_bRunning = true;
    m_thread = std::thread([this] {
        CheckDiskThread();
        m_bRunning = false;
    });
}

bool CNTFSChkdsk::CheckDataRun(const _LITEM_LIST& run, IChkdskBitmap* bitmap)
{
    if (run.offset < 1 || run.length < 1)
        return true;
    // A run past the end of the volume is damage of its own; marking bits there
    // would only hide it.
    if (run.offset >= m_lTotalClusters || run.length > m_lTotalClusters - run.offset) {
        ++m_findings.runsOutside;
        return true;
    }
    bool allSet = true;
    long long first = run.offset, left = run.length;
    while (left > 0) {
        int n = static_cast<int>(std::min<long long>(left, INT_MAX / 2));
        long long at = first;
        if (!bitmap->CheckAndSetItems(&at, n))
            allSet = false;
        first += n;
        left -= n;
    }
    return allSet;
}

void CNTFSChkdsk::CheckFileRecord(CFullFileRecord* record, IChkdskBitmap* bitmap)
{
    ++m_findings.recordsChecked;
    CAutoArray<CAttribute*>& attributes = record->GetAllAttributes();
    for (int i = 0; i < attributes.GetCount(); ++i) {
        CAttribute* a = attributes[i];
        if (!a || a->IsResident())
            continue;
        int count = 0;
        std::unique_ptr<_LITEM_LIST, FreeRuns> runs(a->GetDataRuns(&count));
        if (!runs)
            continue;
        for (int k = 0; k < count; ++k) {
            if (CheckDataRun(runs.get()[k], bitmap))
                continue;
            ++m_findings.runsFixed;
            Log(LOG_INFO, "NTFS chkdsk: File Record Index: %lld, Attribute Id: 0x%X is not correct, fixed.",
                record->GetRecordNumber(), a->GetType());
        }
    }
}

void CNTFSChkdsk::CheckDisk(CNTFSVolume* volume, IChkdskBitmap* mftBitmap, IChkdskBitmap* clusterBitmap)
{
    m_pVolume = volume;
    m_findings = ChkdskFindings();
    if (!mftBitmap) {
        Log(LOG_ERR, "fuse_chkdsk: invalid $MFT");
        return;
    }
    if (!clusterBitmap) {
        Log(LOG_ERR, "fuse_chkdsk: invalid $Bitmap");
        return;
    }
    m_lTotalClusters = volume->GetTotalClusters();
    // The boot area (the first 8 KiB, $Boot's) is never free, whatever its record says. The
    // backup boot sector lies past the last whole cluster, so the last cluster is an ordinary
    // one: marked only when a record holds it.
    const long long bootClusters = (kBootAreaBytes + volume->GetClusterSize() - 1) / volume->GetClusterSize();
    for (long long lcn = 0; lcn < bootClusters && lcn < m_lTotalClusters; ++lcn) {
        long long at = lcn;
        clusterBitmap->CheckAndSetItems(&at, 1);
    }

    long long recordCount = mftBitmap->GetTotalClusterCount();
    if (recordCount <= 0)
        recordCount = 1;
    // Records past the MFT's data are not records; records the MFT bitmap does
    // not cover have no bit to mark.
    long long last = std::min(recordCount, volume->GetMftRecordCount());
    int size = volume->GetFileRecordSize();
    long long shown = 0;
    for (long long i = 0; i < last; ++i) {
        long long percent = i * 100 / recordCount;
        if (percent > shown) {
            Progress(percent);
            shown = percent;
        }
        long long number = i;
        auto* open = static_cast<CFullFileRecord*>(volume->FileRecords().SearchElement(MatchRecordNumber, &number));
        if (open) {
            open->Reference();
            CheckFileRecord(open, clusterBitmap);
            open->Dereference();
            if (!mftBitmap->CheckAndSetItems(&number, 1))
                ++m_findings.recordsMarked;
        } else {
            void* image = std::malloc(static_cast<size_t>(size));
            if (!image)
                break;
            if (volume->ReadFileRecord(i, image) != 0) {
                std::free(image);
                ++m_findings.recordsUnreadable;
                Log(LOG_ERR, "fuse_chkdsk: read FR error, iIndex=%lld", i);
            } else {
                // A record that says it is in use but fails its checks is damage to report.
                const auto* raw = static_cast<const uint8_t*>(image);
                bool claimsInUse = size >= 0x18 && std::memcmp(raw, "FILE", 4) == 0 &&
                    (GetLe16(raw + offsetof(_FILE_RECORD_HEADER, Flags)) & kRecordInUse);
                auto* record = new (std::nothrow) CFullFileRecord(i, image, volume);
                if (!record) {
                    std::free(image);
                    break;
                }
                if (record->IsValid() && record->IsInUse()) {
                    if (!mftBitmap->CheckAndSetItems(&number, 1))
                        ++m_findings.recordsMarked;
                    // Extension records that do not load are checked on their own turn.
                    record->InitializeExtRecords();
                    CheckFileRecord(record, clusterBitmap);
                } else if (!record->IsValid() && claimsInUse) {
                    ++m_findings.recordsUnreadable;
                    Log(LOG_ERR, "fuse_chkdsk: read FR error, iIndex=%lld", i);
                }
                // Not kept among the open records: an extension record must never
                // be found there as if it were a file.
                volume->FileRecords().RemoveElement(record);
                delete record;
            }
        }
        if (m_pController && !m_pController->Acquire())
            break;
    }
    Progress(100);
    Log(LOG_INFO,
        "NTFS chkdsk: %lld records checked, %lld records marked in use, %lld runs fixed, %lld records unreadable, "
        "%lld runs outside the volume.",
        m_findings.recordsChecked, m_findings.recordsMarked, m_findings.runsFixed, m_findings.recordsUnreadable,
        m_findings.runsOutside);
}
