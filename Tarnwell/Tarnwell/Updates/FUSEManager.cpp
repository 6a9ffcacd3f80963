/*
 * Tests whether FUSE works on this machine, asks the download server which version suits the
 * kernel, and installs FUSE through the root helper. File paths go through the configured root
 * prefix, and programs, privileged calls and the network go through the configuration, so a caller
 * can replace the system piece by piece. The kernel code computed once in the constructor feeds
 * the server query, whose JSON answer is checked strictly before use. Installation stops at the
 * first step that is refused or fails.
 */
#include "FUSEManager.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "DownloadServer.h"
#include "HttpClient.h"
#include "KernelFilesystems.h"
#include "PrivilegedRunner.h"
#include "SettingsStore.h"
#include "TaskWrapper.h"
#include "VersionNumber.h"

#ifndef TW_ROOT_HELPER_PATH
#error TW_ROOT_HELPER_PATH is set by the build
#endif

namespace {

constexpr long kQueryTimeoutSeconds = 5;
constexpr uint64_t kMaxAnswerBytes = 256 * 1024;
// Stands in when no installed version can be read. A server version such as 3.14.0 then counts as
// newer, so an update is reported as needed.
const char* const kMissingVersion = "1.0.0";

// Keeps two cases apart: no value means the program did not start, while an empty string means it
// started but gave no response. The empty test must come first because argv.begin() + 1 needs at
// least one element.
std::optional<std::string> RunProgram(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return std::nullopt;
    TaskWrapper run = TaskWrapper::runTaskAtLaunchPath(argv[0], {argv.begin() + 1, argv.end()});
    if (!run.launched())
        return std::nullopt;
    return run.response.value_or("");
}

}  // namespace

std::optional<FUSEVersion> ParseFUSEVersion(const std::string& body)
{
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the object
    // test below just as an array or a number does.
    nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    FUSEVersion version;
    struct Field {
        const char* key;
        std::string* value;
    } fields[] = {{"ver", &version.ver},
                  {"updateURL", &version.latestVersionURL},
                  {"originalURL", &version.originalVersionURL}};
    for (const Field& field : fields) {
        auto it = answer.find(field.key);
        // One missing or non-string field rejects the whole answer, so callers never see a
        // half-filled version.
        if (it == answer.end() || !it->is_string())
            return std::nullopt;
        *field.value = it->get<std::string>();
    }
    if (!platform::IsVersion(version.ver) || !platform::IsHttpsUrl(version.latestVersionURL) ||
        !platform::IsHttpsUrl(version.originalVersionURL))
        return std::nullopt;
    return version;
}

uint64_t OSCodeFromRelease(const std::string& release)
{
    long major = 0, minor = 0;
    // Needs two numbers parted by a dot. "6.1.0-13-amd64" reads as 6 and 1 and gives 61, "5.15.0"
    // gives 515, and a lone "6" gives 0.
    if (sscanf(release.c_str(), "%ld.%ld", &major, &minor) != 2 || major < 0 || minor < 0)
        return 0;
    char text[64];
    snprintf(text, sizeof text, "%li%li", major, minor);
    return strtoull(text, nullptr, 10);
}

std::string VersionFromFusermountOutput(const std::string& output)
{
    size_t at = output.find("version:");
    if (at == std::string::npos)
        return "";
    // Skips the 8 characters of "version:"; the stream then drops leading blanks and stops at the
    // next one. In "fusermount3 version: 3.14.0" the match is at 12, so reading starts at 20 and
    // yields "3.14.0".
    std::istringstream rest(output.substr(at + 8));
    std::string version;
    rest >> version;
    return platform::IsVersion(version) ? version : "";
}

FUSEManager& FUSEManager::shared()
{
    static std::once_flag once;
    static FUSEManager* manager = nullptr;
    // The settings are read once, on the first call; a server address changed later does not reach
    // this manager. The object is never deleted, so it stays valid during program exit.
    std::call_once(once, [] {
        Config config;
        config.baseAddress = DownloadServerBase(platform::SettingsStore::Shared());
        manager = new FUSEManager(config);
    });
    return *manager;
}

FUSEManager::FUSEManager(Config config) : m_config(std::move(config))
{
    if (m_config.rootHelper.empty())
        m_config.rootHelper = TW_ROOT_HELPER_PATH;
    if (!m_config.run)
        m_config.run = RunProgram;
    // If uname fails, the code stays 0 and the query is sent with os=0.
    struct utsname name;
    if (uname(&name) == 0)
        m_ostype = OSCodeFromRelease(name.release);
}

std::string FUSEManager::FusermountPath() const
{
    // Version 3 names are tried before the older ones. A candidate counts only as a regular file
    // owned by root with the setuid bit; stat follows links, so the target is what gets tested.
    for (const char* candidate : {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount"}) {
        struct stat st;
        std::string path = Path(candidate);
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISUID))
            return path;
    }
    return "";
}

std::string FUSEManager::currentVersion() const
{
    std::string fusermount = FusermountPath();
    if (!fusermount.empty()) {
        // A program that did not start and output without a valid version both fall through to the
        // default version.
        if (std::optional<std::string> output = m_config.run({fusermount, "-V"})) {
            std::string version = VersionFromFusermountOutput(*output);
            if (!version.empty())
                return version;
        }
    }
    return kMissingVersion;
}

bool FUSEManager::isFuseListed() const
{
    return platform::KernelListsFuse(Path("/proc/filesystems"));
}

bool FUSEManager::isFuseUsable() const
{
    struct stat st;
    if (stat(Path("/dev/fuse").c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    if (!isFuseListed() || FusermountPath().empty())
        return false;
    // Loading is the real test that the library and its dependencies can be resolved; the handle
    // is not needed after that and is closed at once.
    void* library = dlopen(m_config.libfuse.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library)
        return false;
    dlclose(library);
    return true;
}

std::optional<FUSEVersion> FUSEManager::queryVersion() const
{
    if (m_config.baseAddress.empty())
        return std::nullopt;
    platform::HttpOptions options;
    options.timeoutSeconds = kQueryTimeoutSeconds;
    options.maxBytes = kMaxAnswerBytes;
    options.caFile = m_config.caFile;
    options.cancel = m_config.cancel;
    char query[64];
    // The cast matches %lu. Code 61 gives "?os=61", and even 20 digits fit easily in the buffer.
    snprintf(query, sizeof query, "?os=%lu", static_cast<unsigned long>(m_ostype));
    platform::HttpResult result = platform::HttpGet(m_config.baseAddress + "/fuse/request.php" + query, options);
    if (!result.ok)
        return std::nullopt;
    return ParseFUSEVersion(result.body);
}

void FUSEManager::checkNewVersion(const std::function<void(bool, const std::optional<FUSEVersion>&)>& block) const
{
    std::optional<FUSEVersion> version = queryVersion();
    // Without an answer the installed version is not looked up, so fusermount is not run.
    bool needed = version && platform::IsNewerVersion(version->ver, currentVersion());
    block(needed, version);
}

FUSEManager::InstallOutcome FUSEManager::installSilently() const
{
    std::shared_ptr<platform::PrivilegedRunner> runner =
        m_config.runner ? m_config.runner : platform::DefaultPrivilegedRunner();
    auto refused = [](const platform::PrivilegedResult& result) {
        return result.outcome == platform::PrivilegedResult::Outcome::Dismissed ||
               result.outcome == platform::PrivilegedResult::Outcome::NotAuthorized;
    };
    platform::PrivilegedResult install = runner->Run({m_config.rootHelper, "install-fuse"});
    if (refused(install))
        return InstallOutcome::Refused;
    if (!install.Succeeded())
        return InstallOutcome::Failed;
    // Looks again after the packages are in, since installing them may already have made the
    // kernel list "fuse"; the second privileged call is made only if it has not. Refusing that
    // second call also gives Refused, although the first step succeeded.
    if (!isFuseListed()) {
        platform::PrivilegedResult load = runner->Run({m_config.rootHelper, "load-fuse"});
        if (refused(load))
            return InstallOutcome::Refused;
        if (!load.Succeeded())
            return InstallOutcome::Failed;
    }
    return InstallOutcome::Installed;
}
