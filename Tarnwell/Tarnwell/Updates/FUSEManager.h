#pragma once
// The FUSE updater on Linux. "FUSE installed" means FUSE is usable here: /dev/fuse is there,
// the kernel lists "fuse", fusermount3 (or fusermount) is installed setuid root, and
// libfuse.so.2 loads. The installed version is what `fusermount3 -V` prints ("1.0.0" without
// it). The download server is asked which version suits this kernel; nothing is downloaded:
// installing means the distribution's packages, through the root helper's install-fuse verb
// (and load-fuse when the kernel still lists no "fuse").
//
// Every call here blocks (file tests, a program, the network, an authorization): run them on
// a worker, never on the user interface's thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class PrivilegedRunner;
}

// The server's answer.
struct FUSEVersion {
    std::string ver;
    std::string latestVersionURL;    // "updateURL"
    std::string originalVersionURL;  // "originalURL", kept and never used
};

// Reads {"ver", "updateURL", "originalURL"}: all three strings, "ver" a version and both
// addresses absolute https; anything else is no answer.
std::optional<FUSEVersion> ParseFUSEVersion(const std::string& body);

class FUSEManager {
public:
    struct Config {
        std::string root;  // prefix of /dev, /proc, /usr and /bin (tests: a fake root)
        std::string libfuse = "libfuse.so.2";
        std::string baseAddress;  // the download server, https
        std::string caFile;       // empty: the system's certificate store
        std::string rootHelper;   // empty: the installed tarnwell-root-helper
        std::shared_ptr<platform::PrivilegedRunner> runner;  // empty: the system's
        // Runs a program and answers its standard output, or nothing when it did not run
        // (tests stand in for fusermount3).
        std::function<std::optional<std::string>(const std::vector<std::string>&)> run;
        std::shared_ptr<std::atomic<bool>> cancel;  // set: the query ends at once
    };

    enum class InstallOutcome { Installed, Refused, Failed };

    // The manager of the real system with the download server from the settings.
    static FUSEManager& shared();
    explicit FUSEManager(Config config);

    // Kernel release major and minor written together ("%li%li": 6.1 gives 61).
    uint64_t ostype() const { return m_ostype; }
    std::string currentVersion() const;
    bool isFuseUsable() const;
    // True when the kernel lists "fuse" in /proc/filesystems.
    bool isFuseListed() const;
    // The query "<base>/fuse/request.php?os=<code>" (5 s); no value when there is no answer.
    std::optional<FUSEVersion> queryVersion() const;
    // Calls `block` before it returns with (update needed, the answer), or (false, none).
    void checkNewVersion(const std::function<void(bool, const std::optional<FUSEVersion>&)>& block) const;
    // install-fuse, then load-fuse when "fuse" is still not listed. Refused: the user did not
    // authorize it (dismissed or denied).
    InstallOutcome installSilently() const;

private:
    std::string Path(const std::string& absolute) const { return m_config.root + absolute; }
    std::string FusermountPath() const;

    Config m_config;
    uint64_t m_ostype = 0;
};

// "%li%li" of the release's first two numbers; 0 when it has none.
uint64_t OSCodeFromRelease(const std::string& release);
// The version in `fusermount3 -V` output ("fusermount3 version: 3.14.0"), or "".
std::string VersionFromFusermountOutput(const std::string& output);
