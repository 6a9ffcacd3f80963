// update-driver [--png FILE]: runs the update kit, the flows and the root helper against a local
// HTTPS server and prints each decision; with --png it also shows the update window with the
// product's contents and saves it (run it under a display to see the real thing).
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <cstdio>

#include "FakeRunner.h"
#include "PellorKit.h"
#include "SettingsStore.h"
#include "UpdateFlow.h"
#include "UpdateTestSupport.h"

namespace {

// Handed to both managers as the path of the root helper. Their calls land in a FakeRunner, and
// the printed lines leave out the first word of each vector.
const char* const kHelper = "/usr/libexec/tarnwell/tarnwell-root-helper";

// For printing only: words are set apart by one space and not quoted, so a word with a space in it
// looks like two. An empty vector gives an empty string.
std::string Join(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words)
        line += (line.empty() ? "" : " ") + w;
    return line;
}

// The product's icon as the driver draws it: a blue tile with a white drive.
QImage ProductIcon()
{
    QImage icon(192, 192, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so the area around the tile must be cleared first.
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(8, 8, 176, 176), 40, 40);
    painter.fillPath(tile, QColor(0x17, 0x9B, 0xF7));
    QPainterPath drive;
    drive.addRoundedRect(QRectF(40, 70, 112, 56), 12, 12);
    painter.fillPath(drive, Qt::white);
    painter.setBrush(QColor(0x17, 0x9B, 0xF7));
    // Without this the dot would get an outline from the painter's default pen.
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(128, 98), 8, 8);
    return icon;
}

// Shared by all steps: one server, one folder, one key and one settings file, so what a step
// leaves in the settings or routes is seen by the next. folder must stay above settings, whose
// initialiser builds its path from it.
struct Driver {
    updatetest::HttpsServer server;
    updatetest::TempFolder folder{"tw-driver"};
    updatetest::SigningKey key;
    std::shared_ptr<platform::SettingsStore> settings =
        std::make_shared<platform::SettingsStore>(folder.File("config/Tarnwell/defaults.json"));
    // Forced replaces this runner for each of its runs; managers made before that keep the one
    // they were given.
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();

    // Builds a new manager wired to the shared parts. The server's CA file is needed for its HTTPS
    // certificate to be accepted, and the key's public half is what the packages from ServePackage
    // are signed for.
    std::unique_ptr<PellorManager> Manager()
    {
        auto manager = std::make_unique<PellorManager>();
        manager->setSettingsStore(settings);
        manager->setPrivilegedRunner(runner);
        manager->setRootHelperPath(kHelper);
        manager->setPackagePublicKey(key.PublicKey());
        manager->setCaFile(QString::fromStdString(server.CaFile()));
        manager->customize({}, QString::fromStdString(server.Url("/update/check-for-updates.php")));
        return manager;
    }
    // The options hold plain pointers to the manager, the settings and the alerts list, so all
    // three must outlive the flow built from them.
    UpdateFlow::Options FlowOptions(PellorManager* manager, std::vector<std::string>* alerts)
    {
        UpdateFlow::Options options;
        options.manager = manager;
        options.settings = settings.get();
        options.currentVersion = "1.2.9";
        options.icon = ProductIcon();
        options.delayMs = 50;
        // Takes the place of a dialog: notes the message with its buttons, as in "text [A / B]",
        // and answers 1 at once, so no step waits for a person.
        options.alert = [alerts](const QString& message, const QString&, const QStringList& buttons,
                                 std::function<void(int)> answer) {
            alerts->push_back(message.toStdString() + " [" + buttons.join(" / ").toStdString() + "]");
            // Calling an empty std::function would throw, and an alert may come without an answer
            // callback.
            if (answer)
                answer(1);
        };
        // Links are dropped so that no browser opens during a run.
        options.openUrl = [](const QUrl&) {};
        return options;
    }
    // Builds, signs and publishes a package with its signature and returns the package's URL.
    // Every call overwrites the same two files, so an earlier route would then deliver the newer
    // bytes.
    std::string ServePackage(const std::string& version, bool flipByte)
    {
        std::string deb = updatetest::MakeDeb(folder.Path(), "tarnwell", version);
        // Signed before the flip below, so with flipByte the signature belongs to the intact bytes
        // and no longer fits what the server delivers.
        std::string bytes = updatetest::ReadFile(deb), signature = key.Sign(bytes);
        if (flipByte)
            bytes[bytes.size() / 2] ^= 0x01;
        updatetest::WriteFile(folder.File("pkg.deb"), bytes);
        updatetest::WriteFile(folder.File("pkg.deb.sig"), signature);
        server.Route("/dl/tarnwell_" + version + ".deb", {{"body_file", folder.File("pkg.deb")}});
        server.Route("/dl/tarnwell_" + version + ".deb.sig", {{"body_file", folder.File("pkg.deb.sig")}});
        return server.Url("/dl/tarnwell_" + version + ".deb");
    }
};

// Prints the answers of the version check and of the skip memory without opening a window or
// starting a download.
void Decisions(Driver& d)
{
    auto manager = d.Manager();
    d.server.RouteJson("/update/check-for-updates.php",
                       {{"ver", "1.2.10"}, {"durl", "https://example.invalid/tarnwell"}, {"notes", "a\nb"}});
    // The server offers 1.2.10, so the first current version is behind it and the second is equal
    // to it.
    for (const char* current : {"1.2.9", "1.2.10"}) {
        auto record = std::make_shared<PellorAppInfoObject>("Tarnwell", QImage(), current, "100");
        // False means the check got no answer, which is printed apart from "none", where the
        // server did answer but had nothing newer.
        bool read = manager->checkAppUpdate(record);
        printf("check: current %s, server %s -> %s\n", current, record->latestVersion.toUtf8().constData(),
               !read ? "no answer" : record->isNewVersionAvailable() ? "update" : "none");
    }
    // This record never asks the server; its latest version is set by hand so that the skip logic
    // can be tried on chosen numbers.
    auto record = std::make_shared<PellorAppInfoObject>("Tarnwell", QImage(), "1.2.0", "100");
    record->latestVersion = "1.3.0";
    manager->skipCurrentNewVersion(record);
    printf("skip: stored under \"100\": %s\n", d.settings->GetString("100").value_or("(none)").c_str());
    // Asks about the skipped version itself, then a lower one, then a higher one, while 1.3.0
    // stays stored.
    for (const char* latest : {"1.3.0", "1.2.5", "1.3.1"}) {
        record->latestVersion = latest;
        printf("skip: after Skip 1.3.0, %s -> %s\n", latest,
               manager->isCurrentNewVersionSkipped(record) ? "skipped" : "not skipped");
    }
    // The settings are shared with the later steps, so the remembered skip is taken out before
    // they look for updates.
    d.settings->Remove("100");
}

// Runs a forced update twice, once with a sound package and once with a flipped byte, and prints
// whether the privileged runner was reached.
void Forced(Driver& d)
{
    for (bool flip : {false, true}) {
        auto manager = d.Manager();
        // A fresh runner, so the calls of the first run are not counted in the second. It has to
        // be set on the manager again, since Manager() gave it the old one.
        d.runner = std::make_shared<FakeRunner>();
        manager->setPrivilegedRunner(d.runner);
        d.server.RouteJson("/update/check-for-updates.php",
                           {{"ver", "1.2.10"}, {"durl", d.ServePackage("1.2.10", flip)}, {"fuflag", true}});
        std::vector<std::string> alerts;
        std::vector<bool> installs;
        UpdateFlow::Options options = d.FlowOptions(manager.get(), &alerts);
        options.installed = [&](bool installed) { installs.push_back(installed); };
        {
            // The flow lives in its own block: it is gone before the calls and the cache folder
            // are examined, and before the lists its callbacks write to.
            UpdateFlow flow(options);
            flow.check4updates(false);
            (void)QTest::qWaitFor([&] { return !installs.empty(); }, 20000);
        }
        auto calls = d.runner->Calls();
        // Lies under the XDG_CACHE_HOME that main sets, so only downloads of this run are counted.
        std::string cache = d.folder.File("cache/Tarnwell");
        printf("forced%s: runner %s; download folders left: %zu\n", flip ? " (one flipped byte)" : "",
               calls.empty() ? "not called" : ("called with: " + Join({calls[0].begin() + 1, calls[0].end()})).c_str(),
               updatetest::ListTree(cache).size());
    }
}

// Calls RunVerb in this process on four requests it should turn down and prints the exit code and
// whether dpkg was reached.
void Helper(Driver& d)
{
    if (geteuid() != 0) {
        printf("helper: skipped (needs root)\n");
        return;
    }
    // Properly signed but older than the 1.2.9 that the fake dpkg-query reports, so its version is
    // the ground for refusal.
    std::string deb = updatetest::MakeDeb(d.folder.Path(), "tarnwell", "1.2.5");
    d.key.SignFile(deb, deb + ".sig");
    // The signature file named for unsigned.deb in the cases is never created.
    std::string unsigned_ = d.folder.File("unsigned.deb"), link = d.folder.File("link.deb");
    updatetest::WriteFile(unsigned_, updatetest::ReadFile(deb));
    symlink(deb.c_str(), link.c_str());
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"unsigned file", {"install-package", unsigned_, unsigned_ + ".sig"}},
        {"older signed package (1.2.5 over 1.2.9)", {"install-package", deb, deb + ".sig"}},
        {"symbolic link", {"install-package", link, deb + ".sig"}},
        {"unknown verb", {"remove-package", deb}},
    };
    for (const Case& c : cases) {
        bool dpkgRan = false;
        roothelper::Config config;
        config.workBase = d.folder.File("helper-work");
        config.publicKey = d.key.PublicKey();
        config.hasPublicKey = true;
        config.invokingUid = 0;
        config.log = [](const std::string&) {};
        // Answers for the tools so that no real dpkg runs. It refers to this round's config and
        // dpkgRan, both of which live until the end of the round.
        config.run = [&](const std::vector<std::string>& argv) -> roothelper::ToolResult {
            if (argv[0] == config.dpkg)
                dpkgRan = true;
            if (argv[0] == config.dpkgDeb)
                return {true, 0, argv.back() == "Package" ? "tarnwell\n" : "1.2.5\n"};
            if (argv[0] == config.dpkgQuery)
                return {true, 0, "installed\t1.2.9\n"};
            return {true, 0, ""};
        };
        int code = roothelper::RunVerb(c.args, config);
        printf("helper: %s -> exit %d, dpkg %s\n", c.what, code, dpkgRan ? "called" : "not called");
    }
}

// First prints what FUSEManager finds on this machine, then plays the offer to install FUSE
// against a fake root where it is missing.
void Fuse(Driver& d)
{
    FUSEManager::Config here;
    here.rootHelper = kHelper;
    // Only asked for its state; no install is started through it.
    FUSEManager real(here);
    printf("fuse: this machine: %s, installed version %s, OS code %llu\n",
           real.isFuseUsable() ? "usable" : "not usable", real.currentVersion().c_str(),
           static_cast<unsigned long long>(real.ostype()));

    updatetest::TempFolder root("tw-driver-root");
    mkdir((root.Path() + "/proc").c_str(), 0755);
    // The list names sysfs alone and the folder has no /dev/fuse, so FUSE looks absent whatever
    // this machine has.
    updatetest::WriteFile(root.Path() + "/proc/filesystems", "nodev\tsysfs\n");
    d.server.RouteJson("/fuse/request.php", {{"ver", "3.14.0"}, {"updateURL", "https://h/u"}, {"originalURL", "https://h/o"}});
    auto runner = std::make_shared<FakeRunner>();
    FUSEManager::Config fake;
    fake.root = root.Path();
    fake.baseAddress = d.server.Base();
    fake.caFile = d.server.CaFile();
    // The install request is recorded here and not run, so the machine stays as it is.
    fake.runner = runner;
    fake.rootHelper = kHelper;
    auto manager = d.Manager();
    std::vector<std::string> alerts;
    bool done = false;
    UpdateFlow::Options options = d.FlowOptions(manager.get(), &alerts);
    options.fuse = std::make_shared<FUSEManager>(fake);
    // Set when the install step reports back, whatever its outcome; the wait below ends on it or
    // after 10 seconds.
    options.fuseInstalled = [&](FUSEManager::InstallOutcome) { done = true; };
    UpdateFlow flow(options);
    flow.checkFuse4updates();
    (void)QTest::qWaitFor([&] { return done; }, 10000);
    printf("fuse: fake root without /dev/fuse: usable %s; offer: %s\n", options.fuse->isFuseUsable() ? "yes" : "no",
           alerts.empty() ? "none" : alerts[0].c_str());
    // Prints nothing when the offer led to no call.
    for (const auto& call : runner->Calls())
        printf("fuse: Install -> runner called with: %s\n", Join({call.begin() + 1, call.end()}).c_str());
}

// Shows the update window, saves a picture of it and returns the program's exit code: 1 if no
// window came up within 10 seconds or the file could not be written.
int Window(Driver& d, const QString& png)
{
    auto manager = d.Manager();
    d.server.RouteJson("/update/check-for-updates.php",
                       {{"ver", "1.2.10"},
                        {"durl", "https://example.invalid/tarnwell"},
                        {"notes", "Faster mounts of NTFS drives\nFixes a crash on eject"}});
    std::vector<std::string> alerts;
    UpdateFlow::Options options = d.FlowOptions(manager.get(), &alerts);
    UpdateFlow flow(options);
    flow.check4updates(false);
    if (!QTest::qWaitFor([&] { return manager->currentWindowController() != nullptr; }, 10000))
        return 1;
    QWidget* window = manager->currentWindowController()->window();
    (void)QTest::qWaitForWindowExposed(window);
    // Exposed does not mean fully painted, so the window gets another 300 ms before the picture is
    // taken.
    QTest::qWait(300);
    QPixmap shot;
    // Window id 0 stands for the whole screen, from which the window's rectangle is cut, so the
    // picture shows what is really on display. The offscreen platform has no such display.
    if (QScreen* screen = window->screen(); screen && QGuiApplication::platformName() != "offscreen")
        shot = screen->grabWindow(0, window->x(), window->y(), window->width(), window->height());
    // Also reached when the platform does not allow grabbing the screen; the widget then draws
    // itself into the picture.
    if (shot.isNull())
        shot = window->grab();
    bool saved = shot.save(png);
    printf("window: %s saved to %s (%dx%d)\n", QGuiApplication::platformName().toUtf8().constData(),
           png.toUtf8().constData(), shot.width(), shot.height());
    return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Must happen before QApplication is constructed, because the platform plugin is chosen there.
    // A platform set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Line buffering makes each decision appear as it is printed, even when the output goes to a
    // pipe or file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QString png;
    // Stops one short of the end so that argv[i + 1] exists; a final --png without a file name is
    // ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (QString(argv[i]) == "--png")
            png = argv[i + 1];
    }
    Driver d;
    // Checked first, since the steps below take their URLs and answers from this server.
    if (!d.server.Ready()) {
        fprintf(stderr, "update-driver: the local HTTPS server did not start (python3, openssl)\n");
        return 1;
    }
    // Has to be set before Forced, which downloads into this cache and then counts what is left
    // there.
    setenv("XDG_CACHE_HOME", d.folder.File("cache").c_str(), 1);
    d.settings->SetString("DOWNLOAD_SERVER_URL", d.server.Base());
    Decisions(d);
    Forced(d);
    Helper(d);
    Fuse(d);
    // The steps above print their findings and do not affect the exit code; beyond the server
    // check, only the window step can make it non-zero.
    return png.isEmpty() ? 0 : Window(d, png);
}
