/*
 * Runs the application's update check and the FUSE check, and turns their results into windows,
 * alerts, downloads or installations. The application check is driven by callbacks from
 * PellorManager, while FUSE work runs on detached threads that hand results back through
 * Shared::Post. Those threads hold Shared and the FUSE manager by shared pointer, so both outlive
 * the flow if need be. shutdown closes that road and cancels transfers, and the destructor calls
 * it too. The server address is settled once in the constructor and serves both checks.
 */
#include "UpdateFlow.h"

#include <QDebug>
#include <QDesktopServices>
#include <QMetaObject>
#include <QTimer>

#include <mutex>
#include <thread>

#include "DownloadServer.h"
#include "PellorKit.h"
#include "SettingsStore.h"
#include "VersionNumber.h"
#include "XAlert.h"
#include "XTexts.h"

#ifndef TW_APP_VERSION
#error TW_APP_VERSION is set by the build
#endif

const char* const kFuseOfferedVersionKey = "FUSE_OFFERED_VERSION";

namespace {

const char* const kProductID = "100";

}  // namespace

// What the workers reach: the road back to this thread, closed when the flow ends.
struct UpdateFlow::Shared {
    // Guards target, so that shutdown cannot clear it between the test in Post and the queuing of
    // the work.
    std::mutex mutex;
    QObject* target = nullptr;
    // Also handed to the FUSE manager built by the constructor, so setting it ends a running
    // version query as well as stopping new posts.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Callable from any thread. The work is queued to the target's thread, and Qt drops queued
    // calls when the target is destroyed; after shutdown the work is discarded without running.
    void Post(std::function<void()> work)
    {
        std::lock_guard lock(mutex);
        if (target && !cancel->load())
            QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
    }
};

UpdateFlow::UpdateFlow() : UpdateFlow(Options()) {}

UpdateFlow::UpdateFlow(Options options) : m_options(std::move(options)), m_shared(std::make_shared<Shared>())
{
    m_shared->target = this;
    m_manager = m_options.manager ? m_options.manager : PellorManager::sharedManager();
    // Must be settled before the server address is worked out, because that step dereferences the
    // settings pointer.
    if (!m_options.settings)
        m_options.settings = &platform::SettingsStore::Shared();
    if (m_options.currentVersion.isEmpty())
        m_options.currentVersion = QStringLiteral(TW_APP_VERSION);
    // A given server is used as it stands, even when empty; only an unset one is looked up in the
    // settings.
    m_server = m_options.server ? *m_options.server : DownloadServerBase(*m_options.settings);
    if (!m_options.fuse) {
        FUSEManager::Config config;
        config.baseAddress = m_server;
        config.cancel = m_shared->cancel;
        m_options.fuse = std::make_shared<FUSEManager>(config);
    }
}

UpdateFlow::~UpdateFlow()
{
    shutdown();
}

void UpdateFlow::shutdown()
{
    // Waits for a Post in progress to finish; a later one finds no target. Calling this again, as
    // the destructor does after an explicit shutdown, only repeats the same steps.
    std::lock_guard lock(m_shared->mutex);
    m_shared->target = nullptr;
    m_shared->cancel->store(true);
    m_manager->cancelAll();
}

QString UpdateFlow::text(const char* english) const
{
    return XTexts::localized(QString::fromUtf8(english));
}

void UpdateFlow::showAlert(const QString& message, const QString& informative, const QStringList& buttons,
                           std::function<void(int)> answer)
{
    if (m_options.alert) {
        m_options.alert(message, informative, buttons, std::move(answer));
        return;
    }
    // With a single button, value(1) is an empty string instead of an out-of-range access.
    XAlert* alert = XAlert::alertWithMessageText(message, buttons.value(0), buttons.value(1), QString(), informative);
    alert->compatibleBeginSheetModalForWindow(nullptr, std::move(answer));
}

void UpdateFlow::check4updates(bool sayWhenNone)
{
    auto record = std::make_shared<PellorAppInfoObject>(text("Tarnwell"), m_options.icon, m_options.currentVersion,
                                                        QString::fromLatin1(kProductID));
    PellorUIConfiguration configure;
    configure.skipButtonTitle = text("Skip");
    configure.updateButtonTitle = text("Update Now");
    configure.laterButtonTitle = text("Later");
    configure.versionText = text("Version %@");
    configure.releaseNotesText = text("Release Notes:");
    // Titles and address are handed over before the check starts, as the request and the window
    // depend on them.
    m_manager->customize(configure, QString::fromStdString(m_server) + QStringLiteral("/update/check-for-updates.php"));

    using Decision = Options::Decision;
    auto decide = [this](Decision decision) {
        if (m_options.decided)
            m_options.decided(decision);
    };
    // Shared by every ending without an offer: no server, a failed check, no newer version, or a
    // version the user skipped. The decision is reported at once, and only the alert waits for the
    // delay.
    auto nothingToOffer = [this, decide, sayWhenNone] {
        decide(Decision::None);
        if (!sayWhenNone)
            return;
        // Passing this as context drops the timer if the flow is destroyed during the delay.
        QTimer::singleShot(m_options.delayMs, this, [this] {
            showAlert(text("No updates found"), text("The current Tarnwell is the latest version"), {text("Ok")},
                      nullptr);
        });
    };
    if (m_server.empty()) {
        // No server to ask: a check that got no answer.
        nothingToOffer();
        return;
    }

    m_manager->checkAppUpdateAsync(record, [this, decide, nothingToOffer](bool succeeded,
                                                                          const PellorManager::Record& record) {
        // The skip test comes before the forced flag, so a version already skipped is not
        // installed by force either.
        if (succeeded && record->isNewVersionAvailable() && !m_manager->isCurrentNewVersionSkipped(record)) {
            if (record->forceUpdateFlag) {
                decide(Decision::Forced);
                if (record->downloadURL.isEmpty()) {
                    // Nothing to download: the kit starts nothing and reports nothing.
                    if (m_options.installed)
                        m_options.installed(false);
                    return;
                }
                // A forced update asks nothing and opens no window: it downloads, then installs,
                // and installed is called with the result on each path, false when the download
                // fails.
                m_manager->downloadUpdatesInBackground(
                    record, QString(), [this](bool downloaded, const QString& path, const PellorManager::Record&) {
                        if (!downloaded) {
                            qInfo("Tarnwell: the forced update could not be downloaded");
                            if (m_options.installed)
                                m_options.installed(false);
                            return;
                        }
                        m_manager->installUpdatesInBackground(path, [this](bool installed) {
                            qInfo("Tarnwell: forced update %s", installed ? "installed" : "not installed");
                            if (m_options.installed)
                                m_options.installed(installed);
                        });
                    });
                return;
            }
            decide(Decision::Window);
            QTimer::singleShot(m_options.delayMs, this, [this, record] {
                // The update button only opens the download address in the browser; nothing is
                // installed from here. Skip records the version, which the test above honours next
                // time, and any other code leaves things as they are, so the offer returns at the
                // next check.
                m_manager->requestAppUpdateWindow(record, [this](long code, const PellorManager::Record& record) {
                    if (code == PellorManager::kUpdate) {
                        if (!record->downloadURL.isEmpty()) {
                            QUrl url(record->downloadURL);
                            if (m_options.openUrl)
                                m_options.openUrl(url);
                            else
                                QDesktopServices::openUrl(url);
                        }
                    } else if (code == PellorManager::kSkip) {
                        m_manager->skipCurrentNewVersion(record);
                    }
                });
            });
            return;
        }
        nothingToOffer();
    });
}

void UpdateFlow::checkFuse4updates()
{
    if (m_fuseChecked)
        return;
    // Set before the thread starts. Only the user interface's thread reads or writes the flag, so
    // it needs no lock.
    m_fuseChecked = true;
    std::shared_ptr<FUSEManager> fuse = m_options.fuse;
    std::shared_ptr<Shared> shared = m_shared;
    // The worker uses only its copies of the shared pointers. The captured this is for the posted
    // lambda, which runs on the flow's own thread and only while the flow exists.
    std::thread([fuse, shared, this] {
        bool usable = fuse->isFuseUsable();
        std::string installed = fuse->currentVersion();
        std::optional<FUSEVersion> version = fuse->queryVersion();
        shared->Post([this, usable, version, installed] { offerFuse(usable, version, installed); });
    }).detach();
}

void UpdateFlow::offerFuse(bool usable, const std::optional<FUSEVersion>& version, const std::string& installed)
{
    bool newer = version && platform::IsNewerVersion(version->ver, installed);
    bool offeredBefore = false;
    if (newer) {
        std::optional<std::string> offered = m_options.settings->GetString(kFuseOfferedVersionKey);
        // An offered version that is missing or cannot be compared counts as not offered yet. With
        // "3.16.0" stored, an answer of 3.16.0 compares equal and was offered before, while 3.17.0
        // is offered again.
        std::optional<int> order = offered ? platform::CompareVersions(*offered, version->ver) : std::nullopt;
        offeredBefore = order && *order >= 0;
    }
    // Working FUSE is left alone unless a newer version has not been offered yet. When FUSE is not
    // usable, the question comes at each launch, with or without a server answer.
    if (usable && (!newer || offeredBefore))
        return;
    // Stored before the question is shown, so declining also counts as having been offered.
    if (newer)
        m_options.settings->SetString(kFuseOfferedVersionKey, version->ver);
    std::shared_ptr<FUSEManager> fuse = m_options.fuse;
    std::shared_ptr<Shared> shared = m_shared;
    showAlert(text("Tarnwell needs FUSE to mount drives"), QString(), {text("Install"), text("Not Now")},
              [this, fuse, shared](int answer) {
                  if (answer != XAlert::DefaultReturn)
                      return;
                  // Installation blocks on authorization and package work, so it gets its own
                  // thread, and the outcome returns through Post like the check's results.
                  std::thread([this, fuse, shared] {
                      FUSEManager::InstallOutcome outcome = fuse->installSilently();
                      shared->Post([this, outcome] {
                          qInfo("Tarnwell: FUSE installation %s",
                                outcome == FUSEManager::InstallOutcome::Installed ? "done"
                                : outcome == FUSEManager::InstallOutcome::Refused ? "not authorized"
                                                                                 : "failed");
                          if (m_options.fuseInstalled)
                              m_options.fuseInstalled(outcome);
                      });
                  }).detach();
              });
}
