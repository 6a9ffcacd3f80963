#pragma once
// Check disk: makes the cluster bitmap and the MFT bitmap cover everything the
// FILE records in use hold. It only ever sets bits, never frees anything.
#include <cstdio>
#include <thread>

#include "Library/Attribute.h"

class CNTFSVolume;
class CFullFileRecord;

class IPriorityController {
public:
    virtual int Acquire() = 0;

protected:
    ~IPriorityController() = default;
};

// One allocation bitmap as the walk sees it: its bit count and the marking of a
// run (1 when every bit was set already).
class IChkdskBitmap {
public:
    virtual long long GetTotalClusterCount() = 0;
    virtual int CheckAndSetItems(long long* first, int count) = 0;

protected:
    ~IChkdskBitmap() = default;
};

// What one walk found, for the closing log line and for tests.
struct ChkdskFindings {
    long long recordsChecked = 0;
    long long recordsMarked = 0;    // in use but free in the MFT bitmap
    long long runsFixed = 0;        // runs with clusters free in $Bitmap
    long long recordsUnreadable = 0;
    long long runsOutside = 0;      // runs past the end of the volume, left alone
};

class CNTFSChkdsk {
public:
    explicit CNTFSChkdsk(IPriorityController* controller) : m_pController(controller) {}
    ~CNTFSChkdsk();
    CNTFSChkdsk(const CNTFSChkdsk&) = delete;
    CNTFSChkdsk& operator=(const CNTFSChkdsk&) = delete;

    // Runs the walk over the volume's own bitmaps; `threaded` runs it on a
    // thread of its own unless one is running.
    void CheckDisk(CNTFSVolume* volume, int threaded);
    // The walk over the given bitmaps; either may be null (the walk then stops
    // with its log line and writes no progress).
    void CheckDisk(CNTFSVolume* volume, IChkdskBitmap* mftBitmap, IChkdskBitmap* clusterBitmap);

    void CheckFileRecord(CFullFileRecord* record, IChkdskBitmap* bitmap);
    bool CheckDataRun(const _LITEM_LIST& run, IChkdskBitmap* bitmap);

    // Where progress lines and log lines go (standard output and syslog by default).
    void SetProgressStream(FILE* out) { m_pProgress = out; }
    void SetLogSink(void (*sink)(int priority, const char* line)) { m_pLog = sink; }
    const ChkdskFindings& Findings() const { return m_findings; }

private:
    // The walk over the volume's own bitmaps (Volume/ChkdskVolume.cpp).
    void CheckDiskThread();
    void Log(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Progress(long long percent);

    IPriorityController* m_pController;
    std::thread m_thread;
    bool m_bRunning = false;
    CNTFSVolume* m_pVolume = nullptr;
    FILE* m_pProgress = stdout;
    void (*m_pLog)(int, const char*) = nullptr;
    long long m_lTotalClusters = 0;
    ChkdskFindings m_findings;
};
