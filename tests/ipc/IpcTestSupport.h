#pragma once
// A runtime folder of its own for each test (other tests serve connections at the same time),
// and a small object that records what peers ran.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "IPCInvokable.h"

// Under /tmp, 0755 so that other uids reach their own folders inside.
class TempRuntime {
public:
    TempRuntime()
    {
        char pattern[] = "/tmp/tw-ipc-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "";
        if (!m_path.empty())
            chmod(m_path.c_str(), 0755);
    }
    ~TempRuntime()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Offers a few handlers and counts the runs.
class Recorder : public IPCInvokable {
public:
    explicit Recorder(std::string className = "Recorder") : IPCInvokable(std::move(className))
    {
        offer("ping", [this]() { ++runs; });
        offer("add:to:", [this](int a, int b) {
            ++runs;
            return a + b;
        });
        offer("flag:withFlag:", [this](std::optional<std::string> name, bool flag) {
            ++runs;
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back((name ? *name : "<null>") + (flag ? "/true" : "/false"));
            return flag;
        });
        offer("half:", [this](double d) {
            ++runs;
            return d / 2;
        });
        offer("echo:", [this](IPCValue v) {
            ++runs;
            return v;
        });
        offer("secret", [this]() {
            ++runs;
            return 7;
        });
    }
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::vector<std::string> seen;
};
