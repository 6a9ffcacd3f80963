#pragma once
// A privileged runner for tests: records every argument vector and answers as scripted, or
// hands install-package to the root helper's own verb code over a scratch dpkg database (as
// root), so that what the helper refuses is refused for real.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "PrivilegedRunner.h"
#include "RootHelper.h"
#include "UpdateTestSupport.h"

class FakeRunner : public platform::PrivilegedRunner {
public:
    platform::PrivilegedResult Run(const std::vector<std::string>& arguments) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(arguments);
        }
        platform::PrivilegedResult result;
        result.outcome = m_outcome;
        result.exitStatus = m_exitStatus;
        if (m_helper && arguments.size() > 1 && m_outcome == platform::PrivilegedResult::Outcome::Finished)
            result.exitStatus = roothelper::RunVerb({arguments.begin() + 1, arguments.end()}, *m_helper);
        if (m_onRun)
            m_onRun(arguments);
        return result;
    }
    std::vector<std::vector<std::string>> Calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void Answer(platform::PrivilegedResult::Outcome outcome, int exitStatus)
    {
        m_outcome = outcome;
        m_exitStatus = exitStatus;
    }
    // Runs the helper's verbs with `config` instead of answering.
    void UseHelper(const roothelper::Config* config) { m_helper = config; }
    void OnRun(std::function<void(const std::vector<std::string>&)> hook) { m_onRun = std::move(hook); }

private:
    mutable std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_calls;
    platform::PrivilegedResult::Outcome m_outcome = platform::PrivilegedResult::Outcome::Finished;
    int m_exitStatus = 0;
    const roothelper::Config* m_helper = nullptr;
    std::function<void(const std::vector<std::string>&)> m_onRun;
};

// A dpkg database and install root of the test's own, and a helper configuration over them.
class ScratchDpkg {
public:
    explicit ScratchDpkg(const updatetest::SigningKey& key)
    {
        std::string admin = m_folder.File("admin");
        for (const std::string& d : {admin, admin + "/updates", admin + "/info", m_folder.File("inst")})
            mkdir(d.c_str(), 0755);
        updatetest::WriteFile(admin + "/status", "");
        m_config.dpkgOptions = {"--admindir=" + admin, "--instdir=" + m_folder.File("inst"), "--log=/dev/null"};
        m_config.dpkgQueryOptions = {"--admindir=" + admin};
        m_config.workBase = m_folder.File("work");
        m_config.publicKey = key.PublicKey();
        m_config.hasPublicKey = true;
        m_config.invokingUid = geteuid();
        m_config.log = [](const std::string&) {};
    }
    const roothelper::Config& Config() const { return m_config; }
    // The installed version of "tarnwell", or "".
    std::string InstalledVersion() const
    {
        return updatetest::ReadFile(m_folder.File("inst/usr/share/tarnwell/version"));
    }
    std::string Folder() const { return m_folder.Path(); }

private:
    updatetest::TempFolder m_folder{"tw-dpkg"};
    roothelper::Config m_config;
};
