/*
 * Checks a server for a newer version, shows the update window, downloads the package with its
 * signature and hands both to a root helper. Slow work runs on detached threads, except in the
 * blocking check; each thread works on copies and shared objects and sends its result back through
 * the mailbox, so the manager's members change on its own thread. A job object ties each
 * background check or download to its cancel flag, and comparing job pointers tells a current
 * download from a replaced one.
 */
#include "PellorManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QUrl>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "HttpClient.h"
#include "PellorUpdateAnswer.h"
#include "PrivilegedRunner.h"
#include "SettingsStore.h"
#include "VersionNumber.h"

#ifndef TW_ROOT_HELPER_PATH
#define TW_ROOT_HELPER_PATH "/usr/local/libexec/tarnwell/tarnwell-root-helper"
#endif
#ifndef TW_UPDATE_PUBLIC_KEY
#define TW_UPDATE_PUBLIC_KEY ""
#endif

namespace {

constexpr long kCheckTimeoutSeconds = 60;
constexpr uint64_t kMaxAnswerBytes = 256 * 1024;
constexpr long kDownloadTimeoutSeconds = 6000;
// 512 << 20 is 536,870,912 bytes, or 512 MiB.
constexpr uint64_t kMaxPackageBytes = 512ull << 20;
// A download slower than this for a whole minute has stalled.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 60;

const char* const kPackageName = "update.deb";
const char* const kOtherName = "update.download";

// A relative or unset XDG_CACHE_HOME is passed over for HOME, and a relative or unset HOME for
// /tmp, so the result is an absolute path whatever the environment holds.
QString CacheFolder()
{
    const char* cache = getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/')
        return QString::fromLocal8Bit(cache) + "/Tarnwell";
    const char* home = getenv("HOME");
    return QString::fromLocal8Bit(home && home[0] == '/' ? home : "/tmp") + "/.cache/Tarnwell";
}

// Makes missing parents first by calling itself on the path up to the last slash. With only /a
// present, /a/b/c first makes /a/b and then itself; the slash > 0 test ends the recursion below
// the root.
bool MakeFolders(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash)))
        return false;
    // Another thread or process may make the folder between the stat and this call, so EEXIST
    // counts as success.
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Removes a download folder and the only files a download puts there.
void RemoveDownloadFolder(const std::string& folder)
{
    // A job that never made a folder has an empty name here; going on would build paths directly
    // under the root directory.
    if (folder.empty())
        return;
    for (const char* name : {kPackageName, "update.deb.sig", kOtherName})
        unlink((folder + "/" + name).c_str());
    // rmdir removes only an empty folder, so one that holds anything else stays.
    rmdir(folder.c_str());
}

bool WriteNewFile(const std::string& path, const std::string& bytes)
{
    // O_EXCL and O_NOFOLLOW make this fail on an existing file or link instead of writing through
    // it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure and is not resumed; the caller then drops the whole
    // download.
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    // close comes first in the test so that the descriptor is released even when the write failed.
    return close(fd) == 0 && ok;
}

}  // namespace

// Shared by the manager and one worker, so it lives until both have let go. The worker fills in
// the folder, and the posted result hands it over to the manager's thread.
struct PellorManager::Job {
    // Held by its own shared pointer so that the HTTP options can carry the same flag into a
    // running transfer.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::string folder;  // a download's own folder, once made; read here only once delivered
    bool delivered = false;  // its result reached this thread
};

// The road from worker threads back to the manager's thread. Posting and the manager's end
// take the same lock, so nothing is posted to a manager that is gone.
struct PellorManager::Mailbox {
    std::mutex mutex;
    QObject* target = nullptr;
    void Post(std::function<void()> work)
    {
        std::lock_guard lock(mutex);
        // The queued call runs later in the target's event loop. Qt discards it if the target is
        // destroyed first, so work that captured the manager does not run after the manager's end.
        if (target)
            QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
    }
};

// The manager is created once, even when several threads ask at the same time, and is not deleted
// here. Being a QObject, it belongs to the thread of the first caller, which is where posted
// results run.
PellorManager* PellorManager::sharedManager()
{
    static std::once_flag once;
    static PellorManager* manager = nullptr;
    std::call_once(once, [] { manager = new PellorManager; });
    return manager;
}

PellorManager::PellorManager() : m_mailbox(std::make_shared<Mailbox>())
{
    m_mailbox->target = this;
    m_rootHelperPath = QStringLiteral(TW_ROOT_HELPER_PATH);
    if (auto key = platform::PublicKeyFromHex(TW_UPDATE_PUBLIC_KEY)) {
        m_publicKey = *key;
        m_hasPublicKey = true;
    }
}

PellorManager::~PellorManager()
{
    {
        // Taking the lock waits for a Post in progress; later ones find no target and do nothing.
        // This must come before the members are torn down.
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->target = nullptr;
    }
    cancelAll();
    // A delivered download has no worker left to clean up after it. During an installation the
    // install thread still needs the folder and removes it itself.
    if (m_theDownload && m_theDownload->delivered && !m_installing)
        RemoveDownloadFolder(m_theDownload->folder);
    if (m_windowController) {
        // The delegate goes first so that closing the window cannot call back into a manager that
        // is being destroyed.
        m_windowController->setDelegate(nullptr);
        m_windowController->close();
        delete m_windowController;
    }
}

void PellorManager::customize(const PellorUIConfiguration& configure, const QString& check4UpdatesURL)
{
    m_configure = configure;
    m_check4UpdateURL = check4UpdatesURL;
}

void PellorManager::setSettingsStore(std::shared_ptr<platform::SettingsStore> store)
{
    m_settings = std::move(store);
}

void PellorManager::setPrivilegedRunner(std::shared_ptr<platform::PrivilegedRunner> runner)
{
    m_runner = std::move(runner);
}

void PellorManager::setRootHelperPath(const QString& path)
{
    m_rootHelperPath = path;
}

void PellorManager::setPackagePublicKey(const platform::Ed25519PublicKey& key)
{
    m_publicKey = key;
    m_hasPublicKey = true;
}

void PellorManager::setCaFile(const QString& caFile)
{
    m_caFile = caFile;
}

// Falls back to the shared store at each call, so a store set later takes effect at once.
platform::SettingsStore& PellorManager::settings() const
{
    return m_settings ? *m_settings : platform::SettingsStore::Shared();
}

void PellorManager::deliver(std::function<void()> work)
{
    m_mailbox->Post(std::move(work));
}

QString PellorManager::checkAddress(const Record& record) const
{
    // Encoding keeps an ID from breaking the query: "a b&c" is sent as "a%20b%26c".
    return m_check4UpdateURL + "?pid=" + QString::fromLatin1(QUrl::toPercentEncoding(record->productID));
}

// Writes through the pointer into the caller's own object, so every holder of the record sees the
// answer. The product ID and current version stay as they were.
void PellorManager::applyAnswer(const Record& record, const PellorUpdateAnswer& answer)
{
    record->latestVersion = answer.latestVersion;
    record->downloadURL = answer.downloadURL;
    record->releaseNotes = answer.releaseNotes;
    record->forceUpdateFlag = answer.forceUpdateFlag;
}

// Blocks the calling thread for the whole request. True means that an answer was read or an update
// was already known, not that a newer version exists; ask the record for that.
bool PellorManager::checkAppUpdate(const Record& record)
{
    if (!record || record->productID.isEmpty())
        return false;
    if (record->isNewVersionAvailable())
        return true;
    platform::HttpOptions options;
    options.timeoutSeconds = kCheckTimeoutSeconds;
    options.maxBytes = kMaxAnswerBytes;
    options.caFile = m_caFile.toStdString();
    platform::HttpResult result = platform::HttpGet(checkAddress(record).toStdString(), options);
    if (!result.ok)
        return false;
    std::optional<PellorUpdateAnswer> answer = ParsePellorUpdateAnswer(result.body);
    if (!answer)
        return false;
    applyAnswer(record, *answer);
    return true;
}

void PellorManager::checkAppUpdateAsync(const Record& record, CheckCompletion block)
{
    m_checkUpdateCompletionBlock = std::move(block);
    auto finish = [this, record](bool succeeded) {
        if (m_checkUpdateCompletionBlock)
            m_checkUpdateCompletionBlock(succeeded, record);
    };
    // These cases need no request: an unusable record reports false, an already known update true.
    // The result still goes through the queue, so the completion runs after this call has
    // returned.
    if (!record || record->productID.isEmpty() || record->isNewVersionAvailable()) {
        bool known = record && !record->productID.isEmpty();
        deliver([finish, known] { finish(known); });
        return;
    }
    auto job = std::make_shared<Job>();
    m_check = job;
    platform::HttpOptions options;
    options.timeoutSeconds = kCheckTimeoutSeconds;
    options.maxBytes = kMaxAnswerBytes;
    options.caFile = m_caFile.toStdString();
    options.cancel = job->cancel;
    std::string address = checkAddress(record).toStdString();
    // The thread keeps the mailbox alive by itself, so it can post without touching a manager that
    // may be gone.
    std::shared_ptr<Mailbox> mailbox = m_mailbox;
    std::thread([mailbox, job, options, address, record, finish, this] {
        platform::HttpResult result = platform::HttpGet(address, options);
        std::optional<PellorUpdateAnswer> answer;
        if (result.ok)
            answer = ParsePellorUpdateAnswer(result.body);
        mailbox->Post([job, answer, record, finish, this] {
            // Tested again on the manager's thread: a check cancelled after its answer arrived but
            // before this runs neither changes the record nor calls the completion.
            if (job->cancel->load())
                return;
            if (answer)
                applyAnswer(record, *answer);
            finish(answer.has_value());
        });
    }).detach();
}

bool PellorManager::requestAppUpdateWindow(const Record& record, WindowCallback callback)
{
    m_requestAppUpdateWindowCompletionBlock = std::move(callback);
    if (m_windowController) {
        m_windowController->setDelegate(nullptr);
        m_windowController->close();
        // Deletion waits for the event loop because a button callback of the old window may be
        // what asked for the new one.
        m_windowController->deleteLater();
    }
    // The window gets a pointer to the manager's own configuration, so it must not outlive the
    // manager; the destructor deletes it.
    m_windowController = new PellorWindowController(record, &m_configure);
    m_windowController->setDelegate(this);
    m_windowController->showWindow();
    return true;
}

void PellorManager::callWindowCallback(PellorWindowController* controller, long code)
{
    if (m_requestAppUpdateWindowCompletionBlock)
        m_requestAppUpdateWindowCompletionBlock(code, controller->appObj());
}

void PellorManager::updateButtonClick(PellorWindowController* controller)
{
    callWindowCallback(controller, kUpdate);
}

void PellorManager::laterButtonClick(PellorWindowController* controller)
{
    callWindowCallback(controller, kLater);
}

void PellorManager::skipButtonClick(PellorWindowController* controller)
{
    callWindowCallback(controller, kSkip);
}

void PellorManager::skipCurrentNewVersion(const Record& record)
{
    if (!record || record->latestVersion.isEmpty() || record->productID.isEmpty())
        return;
    // The product ID is the key, so each product keeps one skipped version and a later skip
    // replaces it.
    settings().SetString(record->productID.toStdString(), record->latestVersion.toStdString());
}

bool PellorManager::isCurrentNewVersionSkipped(const Record& record) const
{
    if (!record || record->latestVersion.isEmpty() || record->productID.isEmpty())
        return false;
    std::optional<std::string> skipped = settings().GetString(record->productID.toStdString());
    if (!skipped || skipped->empty())
        return false;
    // A stored text that is not a version skips nothing.
    std::optional<int> order = platform::CompareVersions(*skipped, record->latestVersion.toStdString());
    // Skipping covers the stored version and those below it: with 2.1 stored, an offered 2.0 or
    // 2.1 is skipped and 2.2 is shown.
    return order && *order >= 0;
}

void PellorManager::downloadUpdatesInBackground(const Record& record, const QString& cachePath, DownloadComplete block)
{
    // Nothing starts and the completion is not called when there is no newer version or no address
    // to load it from.
    if (!record || !record->isNewVersionAvailable() || record->downloadURL.isEmpty())
        return;
    if (m_theDownload) {
        // The earlier download ends: running, it is stopped and cleans up after itself;
        // finished and never installed, its folder goes now.
        m_theDownload->cancel->store(true);
        if (m_theDownload->delivered && !m_installing)
            RemoveDownloadFolder(m_theDownload->folder);
    }
    m_cachPath = cachePath.isEmpty() ? CacheFolder() : cachePath;
    m_appObj = record;
    m_downloadCompleteBlock = std::move(block);
    m_bDownloaded = false;
    m_downloadedFilePath.clear();

    auto job = std::make_shared<Job>();
    // From here on, an earlier job no longer matches this pointer, which is how its late result is
    // recognised and dropped.
    m_theDownload = job;
    std::string url = record->downloadURL.toStdString();
    // Decides both the file name and whether a signature is fetched; other files are delivered
    // without one.
    bool isPackage = QString::fromStdString(platform::UrlPath(url)).endsWith(".deb");
    std::string parent = m_cachPath.toStdString();
    platform::HttpOptions options;
    options.timeoutSeconds = kDownloadTimeoutSeconds;
    options.maxBytes = kMaxPackageBytes;
    options.lowSpeedBytes = kLowSpeedBytes;
    options.lowSpeedSeconds = kLowSpeedSeconds;
    options.caFile = m_caFile.toStdString();
    options.cancel = job->cancel;
    std::shared_ptr<Mailbox> mailbox = m_mailbox;

    std::thread([mailbox, job, options, url, isPackage, parent, this] {
        std::string folder = parent + "/update.XXXXXX";
        std::string path;
        // mkdtemp replaces the X's in place and makes a folder only this user can enter, so
        // downloads sharing a parent do not collide.
        bool ok = MakeFolders(parent) && mkdtemp(folder.data());
        if (ok) {
            // Set only once the folder exists, so the cleanup below does nothing after an earlier
            // failure.
            job->folder = folder;
            path = folder + "/" + (isPackage ? kPackageName : kOtherName);
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            ok = fd >= 0 && platform::HttpDownload(url, fd, options).ok;
            if (fd >= 0) {
                // The call stands before ok in the test so that it runs after a failed transfer
                // too; the same holds for close below.
                ok = fsync(fd) == 0 && ok;
                ok = close(fd) == 0 && ok;
            }
        }
        if (ok && isPackage) {
            platform::HttpOptions sigOptions = options;
            sigOptions.timeoutSeconds = kCheckTimeoutSeconds;
            sigOptions.maxBytes = platform::kEd25519SignatureSize;
            sigOptions.lowSpeedBytes = 0;
            platform::HttpResult sig = platform::HttpGet(url + ".sig", sigOptions);
            // The size limit above stops a longer body, and this comparison rejects a shorter one.
            ok = sig.ok && sig.body.size() == platform::kEd25519SignatureSize &&
                 WriteNewFile(path + ".sig", sig.body);
        }
        // Looks at the flag once more, since cancelling may come after the last transfer ended.
        // Files are removed before the result is posted, so a failure is delivered with no folder
        // left.
        if (!ok || job->cancel->load()) {
            RemoveDownloadFolder(job->folder);
            job->folder.clear();
            ok = false;
        }
        mailbox->Post([job, ok, path, this] {
            // From now on the manager, not the worker, is responsible for the folder.
            job->delivered = true;
            // A newer download has taken over: its completion block and path must not be
            // overwritten by this result.
            if (m_theDownload != job) {
                RemoveDownloadFolder(job->folder);
                return;
            }
            m_bDownloaded = ok;
            m_downloadedFilePath = ok ? QString::fromStdString(path) : QString();
            if (m_downloadCompleteBlock)
                m_downloadCompleteBlock(ok, m_downloadedFilePath, m_appObj);
        });
    }).detach();
}

void PellorManager::installUpdatesInBackground(const QString& path, InstallComplete done)
{
    // Only our own download's folder is ever removed.
    std::string folder;
    if (!path.isEmpty() && path == m_downloadedFilePath && m_theDownload && m_theDownload->delivered)
        folder = m_theDownload->folder;
    auto finish = [done](bool installed) {
        if (done)
            done(installed);
    };
    // A refusal calls the completion directly, before this function returns, unlike the posted
    // result further down. After one refused authorization, later attempts end here without asking
    // the user again.
    if (!path.endsWith(".deb") || m_authorizationRefused || m_installing || !m_hasPublicKey) {
        RemoveDownloadFolder(folder);
        finish(false);
        return;
    }
    m_installing = true;
    std::shared_ptr<platform::PrivilegedRunner> runner = m_runner ? m_runner : platform::DefaultPrivilegedRunner();
    std::vector<std::string> argv{m_rootHelperPath.toStdString(), "install-package", path.toStdString(),
                                  path.toStdString() + ".sig"};
    // The key, like the runner and arguments, is copied here so that the thread reads no members
    // of the manager.
    platform::Ed25519PublicKey key = m_publicKey;
    std::shared_ptr<Mailbox> mailbox = m_mailbox;
    // Empty when the package came from elsewhere; such a package is installed but its folder is
    // left alone.
    std::shared_ptr<Job> download = folder.empty() ? nullptr : m_theDownload;
    std::thread([mailbox, runner, argv, key, folder, finish, download, this] {
        platform::PrivilegedResult result;
        // Only a package that verifies here reaches the helper, which checks its own copy again.
        if (platform::VerifyPackageSignature(argv[2], argv[3], key))
            result = runner->Run(argv);
        // Runs whatever the outcome, so a failed installation needs a new download.
        RemoveDownloadFolder(folder);
        mailbox->Post([result, finish, download, this] {
            m_installing = false;
            // The folder is gone by now; clearing the name keeps the destructor or the next
            // download from trying to remove it again.
            if (download)
                download->folder.clear();
            if (result.outcome == platform::PrivilegedResult::Outcome::Dismissed ||
                result.outcome == platform::PrivilegedResult::Outcome::NotAuthorized)
                m_authorizationRefused = true;
            finish(result.Succeeded());
        });
    }).detach();
}

// Only raises flags and returns at once; the workers stop when they notice. A cancelled check
// stays silent, while a download stopped in transfer still reports failure. An installation has no
// such flag and runs to its end.
void PellorManager::cancelAll()
{
    if (m_check)
        m_check->cancel->store(true);
    if (m_theDownload)
        m_theDownload->cancel->store(true);
}
