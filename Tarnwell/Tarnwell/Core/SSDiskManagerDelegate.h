#pragma once
// The receiver of a check's or an erase's progress, as the helper reports it: code 0 "START",
// 1 a chunk of the tool's output (whole lines), 2 "FAILED <status>" when the tool failed, 3 "END".
// Called on the drive manager's IPC server thread; the helper waits for each call to return.
#include <cstdint>
#include <string>

class SSDiskManagerDelegate {
public:
    virtual ~SSDiskManagerDelegate() = default;
    virtual void updateProgress(int64_t code, const std::string& text) = 0;
    virtual bool progressContinue() = 0;
};
