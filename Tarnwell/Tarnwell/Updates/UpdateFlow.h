#pragma once
// The shell's two update checks: the application's own update (at launch without a word when
// there is none; from "Check for Updates" with the "No updates found" alert) and FUSE, once per
// launch. The network, downloads and installations run on workers; everything here is called,
// and answers, on the user interface's thread.
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FUSEManager.h"

class PellorManager;
class QWidget;
namespace platform {
class SettingsStore;
}

extern const char* const kFuseOfferedVersionKey;  // "FUSE_OFFERED_VERSION"

class UpdateFlow : public QObject {
public:
    // An alert: message, informative text, button titles (default first, then alternate);
    // `answer` gets 1 for the default button, 0 for the alternate.
    using AlertFunction = std::function<void(const QString& message, const QString& informative,
                                             const QStringList& buttons, std::function<void(int)> answer)>;

    struct Options {
        PellorManager* manager = nullptr;           // empty: PellorManager::sharedManager()
        platform::SettingsStore* settings = nullptr;  // empty: the user's settings
        std::shared_ptr<FUSEManager> fuse;           // empty: the real system's
        // The download server; unset: the settings' (else the build's). Empty: there is none,
        // and nothing goes over the network (FUSE is still looked at here).
        std::optional<std::string> server;
        QString currentVersion;                      // empty: the build's version
        QImage icon;                                 // the window's product icon; empty: none drawn
        AlertFunction alert;                         // empty: XAlert
        std::function<void(const QUrl&)> openUrl;    // empty: the desktop's browser
        int delayMs = 1000;                          // before the window or the alert
        // What a check decided (tests and logs): nothing to offer, the window, a forced update.
        enum class Decision { None, Window, Forced };
        std::function<void(Decision)> decided;
        // Forced updates: whether the package was installed (tests and logs).
        std::function<void(bool installed)> installed;
        // FUSE: what the installation gave.
        std::function<void(FUSEManager::InstallOutcome)> fuseInstalled;
    };

    UpdateFlow();
    explicit UpdateFlow(Options options);
    ~UpdateFlow() override;

    // __check4updates: `sayWhenNone` shows "No updates found" when there is nothing to offer.
    void check4updates(bool sayWhenNone);
    // __checkFuse4updates: asks once per launch; later calls do nothing.
    void checkFuse4updates();
    // Quit: running transfers end now; no answer arrives afterwards.
    void shutdown();

private:
    struct Shared;
    QString text(const char* english) const;
    void showAlert(const QString& message, const QString& informative, const QStringList& buttons,
                   std::function<void(int)> answer);
    void offerFuse(bool usable, const std::optional<FUSEVersion>& version, const std::string& installed);

    Options m_options;
    PellorManager* m_manager;
    std::shared_ptr<Shared> m_shared;
    std::string m_server;  // the download server's base address, "" when there is none
    bool m_fuseChecked = false;
};
