#pragma once
// The update manager: asks the update server about the application's record, remembers skipped
// versions, shows the update window and reports its button, and downloads and installs signed
// packages through the root helper.
//
// Threads: call it on the user interface's thread. The network and the installation run on
// workers; their results come back to that thread, where the record is changed and every
// completion is called. Only the synchronous check works on the caller's own thread.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

#include "PackageSignature.h"
#include "PellorAppInfoObject.h"
#include "PellorUIConfiguration.h"
#include "UI/PellorWindowController.h"

namespace platform {
class PrivilegedRunner;
class SettingsStore;
}

class PellorManager : public QObject, public PellorWindowControllerDelegate {
public:
    using Record = std::shared_ptr<PellorAppInfoObject>;
    using CheckCompletion = std::function<void(bool succeeded, const Record& record)>;
    // code: 0 Update, 1 Later, 2 Skip
    using WindowCallback = std::function<void(long code, const Record& record)>;
    using DownloadComplete = std::function<void(bool succeeded, const QString& path, const Record& record)>;
    using InstallComplete = std::function<void(bool installed)>;

    enum ButtonCode : long { kUpdate = 0, kLater = 1, kSkip = 2 };

    static PellorManager* sharedManager();
    // A manager of its own (tests); sharedManager() is the one the application uses.
    PellorManager();
    ~PellorManager() override;

    void customize(const PellorUIConfiguration& configure, const QString& check4UpdatesURL);

    bool checkAppUpdate(const Record& record);
    void checkAppUpdateAsync(const Record& record, CheckCompletion block);
    bool requestAppUpdateWindow(const Record& record, WindowCallback callback);
    void skipCurrentNewVersion(const Record& record);
    bool isCurrentNewVersionSkipped(const Record& record) const;
    // The download goes to a fresh 0700 folder under `cachePath` ($XDG_CACHE_HOME/Tarnwell when
    // empty) as "update.deb" with its signature "update.deb.sig" beside it; a failed download
    // leaves nothing. A new download ends the earlier one, whose block is never called.
    void downloadUpdatesInBackground(const Record& record, const QString& cachePath, DownloadComplete block);
    // Installs a downloaded "….deb" whose signature verifies, through the root helper as
    // administrator, then removes the download's folder. `done` (optional) gets the outcome.
    void installUpdatesInBackground(const QString& path, InstallComplete done = {});

    // PellorWindowControllerDelegate
    void updateButtonClick(PellorWindowController* controller) override;
    void laterButtonClick(PellorWindowController* controller) override;
    void skipButtonClick(PellorWindowController* controller) override;

    // What the platform supplies; tests put their own in.
    void setSettingsStore(std::shared_ptr<platform::SettingsStore> store);
    void setPrivilegedRunner(std::shared_ptr<platform::PrivilegedRunner> runner);
    void setRootHelperPath(const QString& path);
    void setPackagePublicKey(const platform::Ed25519PublicKey& key);
    void setCaFile(const QString& caFile);  // empty: the system's certificate store

    PellorWindowController* currentWindowController() const { return m_windowController; }
    // Ends running transfers at once (quit); their completions are not called.
    void cancelAll();

private:
    struct Job;
    struct Mailbox;
    QString checkAddress(const Record& record) const;
    void applyAnswer(const Record& record, const struct PellorUpdateAnswer& answer);
    void deliver(std::function<void()> work);
    void callWindowCallback(PellorWindowController* controller, long code);
    platform::SettingsStore& settings() const;

    CheckCompletion m_checkUpdateCompletionBlock;
    WindowCallback m_requestAppUpdateWindowCompletionBlock;
    DownloadComplete m_downloadCompleteBlock;
    PellorUIConfiguration m_configure;
    Record m_appObj;
    QString m_check4UpdateURL;
    QString m_downloadedFilePath;
    QString m_cachPath;
    std::shared_ptr<Job> m_theDownload;
    bool m_bDownloaded = false;

    QPointer<PellorWindowController> m_windowController;
    std::shared_ptr<Mailbox> m_mailbox;
    std::shared_ptr<Job> m_check;
    std::shared_ptr<platform::SettingsStore> m_settings;
    std::shared_ptr<platform::PrivilegedRunner> m_runner;
    QString m_rootHelperPath;
    platform::Ed25519PublicKey m_publicKey{};
    bool m_hasPublicKey = false;
    QString m_caFile;
    // A refused or dismissed authorization is not asked again while this process runs.
    bool m_authorizationRefused = false;
    bool m_installing = false;
};
