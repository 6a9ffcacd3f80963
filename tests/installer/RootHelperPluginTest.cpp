// install-plugin of the root helper on real files: what it copies, and what it refuses before
// a single file changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RootHelper.h"

namespace {

// A failed ASSERT returns from this helper only; the calling test records the failure and carries
// on.
void writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = QFile::ReadOwner |
                                                                                             QFile::WriteOwner) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  // Set explicitly, because the mode a new file gets on creation depends on the umask.
  file.setPermissions(permissions);
}

// A built program's modes: 0755.
constexpr QFile::Permissions kProgram = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

QByteArray readFile(const QString& path) {
  QFile file(path);
  // A missing file reads as empty, so it cannot match the non-empty texts the tests expect.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One variation of the complete layout: spoil alters the files, then package builds the argument
// for the helper, so a case can change either one alone.
struct Case {
  const char* name;
  std::function<void(const QString& app)> spoil;  // changes the good layout
  std::function<QString(const QString& app)> package;
  int expected;
};

}  // namespace

TEST(RootHelperInstallPlugin, CopiesThePayloadIntoTheApplicationFolderOrRefusesBeforeAnyChange) {
  const auto standard = [](const QString& app) { return app + QStringLiteral("/Resources/installer.pkg"); };
  const std::vector<Case> cases{
      {"good package", [](const QString&) {}, standard, roothelper::kOk},
      {"load_fuse may be missing",
       [](const QString& app) { QFile::remove(app + "/Resources/installer.pkg/Payload/load_fuse"); }, standard,
       roothelper::kOk},
      {"set-id bits on the payload are not carried over",
       [](const QString& app) {
         // 06755 is 0755 with the set-user-ID and set-group-ID bits added. The mode check after
         // the run expects plain 0755.
         for (const char* name : {"stelvane", "corbeld", "load_fuse"})
           chmod((app + "/Resources/installer.pkg/Payload/" + name).toLocal8Bit().constData(), 06755);
       },
       standard, roothelper::kOk},
      {"relative path", [](const QString&) {}, [](const QString&) { return QStringLiteral("Resources/installer.pkg"); },
       roothelper::kRefused},
      {"not named installer.pkg",
       [](const QString& app) { QDir().rename(app + "/Resources/installer.pkg", app + "/Resources/other.pkg"); },
       [](const QString& app) { return app + QStringLiteral("/Resources/other.pkg"); }, roothelper::kRefused},
      {"not in Resources",
       [](const QString& app) { QDir().rename(app + "/Resources", app + "/Elsewhere"); },
       [](const QString& app) { return app + QStringLiteral("/Elsewhere/installer.pkg"); }, roothelper::kRefused},
      {"no Tarnwell program beside", [](const QString& app) { QFile::remove(app + "/Tarnwell"); }, standard,
       roothelper::kRefused},
      {"Tarnwell is a link",
       [](const QString& app) {
         QFile::remove(app + "/Tarnwell");
         // The link leads to a program rather than to nothing, so the refusal is meant to come
         // from its being a link.
         QFile::link("/bin/true", app + "/Tarnwell");
       },
       standard, roothelper::kRefused},
      {"stelvane missing",
       [](const QString& app) { QFile::remove(app + "/Resources/installer.pkg/Payload/stelvane"); }, standard,
       roothelper::kRefused},
      {"corbeld is a link to a file elsewhere",
       [](const QString& app) {
         QFile::remove(app + "/Resources/installer.pkg/Payload/corbeld");
         QFile::link("/etc/hostname", app + "/Resources/installer.pkg/Payload/corbeld");
       },
       standard, roothelper::kRefused},
      {"Payload is a link",
       [](const QString& app) {
         // The folder has to go first, since a link cannot be created under a name that is in use.
         QDir(app + "/Resources/installer.pkg/Payload").removeRecursively();
         QFile::link("/usr/bin", app + "/Resources/installer.pkg/Payload");
       },
       standard, roothelper::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so nothing installed or spoiled by one case reaches the next.
    QTemporaryDir folder;
    const QString app = folder.path() + QStringLiteral("/app");
    writeFile(app + "/Tarnwell", "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(app + "/Resources/installer.pkg/Payload/stelvane", "stelvane bytes", kProgram);
    writeFile(app + "/Resources/installer.pkg/Payload/corbeld", "corbeld bytes", kProgram);
    writeFile(app + "/Resources/installer.pkg/Payload/load_fuse", "load_fuse bytes", kProgram);
    // Not a name the helper should install; if it were copied, the check for leftover names below
    // would print it.
    writeFile(app + "/Resources/installer.pkg/Payload/extra", "not ours to install");
    c.spoil(app);

    std::vector<std::string> log;
    roothelper::Config config;
    config.log = [&log](const std::string& line) { log.push_back(line); };
    const int status = roothelper::RunVerb({"install-plugin", c.package(app).toStdString()}, config);
    EXPECT_EQ(status, c.expected);
    if (c.expected == roothelper::kOk) {
      EXPECT_EQ(readFile(app + "/stelvane"), "stelvane bytes");
      EXPECT_EQ(readFile(app + "/corbeld"), "corbeld bytes");
      struct stat st {};
      for (const char* name : {"stelvane", "corbeld"}) {
        ASSERT_EQ(stat((app + "/" + name).toLocal8Bit().constData(), &st), 0);
        // The mask keeps the set-id and sticky bits in the comparison, so a copy that had
        // inherited 06755 would fail here.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
        EXPECT_EQ(st.st_uid, geteuid()) << name;
      }
    } else {
      // A refusal has to give at least one line of explanation.
      EXPECT_FALSE(log.empty());
    }
    // Only the named files ever land, and no temporary file stays behind.
    QStringList names = QDir(app).entryList(QDir::Files | QDir::Hidden | QDir::System);
    // The listing includes hidden and special files. Once the permitted names are taken out,
    // whatever is left is a stray; taking out a name that is absent, such as load_fuse, does
    // nothing.
    names.removeAll(QStringLiteral("Tarnwell"));
    names.removeAll(QStringLiteral("stelvane"));
    names.removeAll(QStringLiteral("corbeld"));
    names.removeAll(QStringLiteral("load_fuse"));
    EXPECT_TRUE(names.isEmpty()) << names.join(' ').toStdString();
    if (c.expected != roothelper::kOk) {
      // In the case where only corbeld is bad, stelvane is still a good file, so its absence shows
      // that no half of the plugin was left behind.
      EXPECT_FALSE(QFile::exists(app + "/stelvane"));
      EXPECT_FALSE(QFile::exists(app + "/corbeld"));
    }
  }
}

TEST(RootHelperInstallPlugin, TakesOnlyTheInvokingUsersFilesAndNeverLetsMoreReadTheCopy) {
  // Run through pkexec by uid 4242, whose application folder holds Payload/: what lands must be
  // that user's, unchangeable by others, and readable by no one the original kept out.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root (files of other users)";
  // chown accepts a bare number, so no account with this id has to exist.
  const uid_t user = 4242;
  struct Row {
    const char* name;
    std::function<void(const std::string& corbeld)> spoil;
    int expected;
    mode_t installed;  // corbeld's mode after a success
  };
  const std::vector<Row> rows{
      {"the user's programs", [](const std::string&) {}, roothelper::kOk, 0755},
      {"a program only its owner may read", [](const std::string& f) { chmod(f.c_str(), 0700); }, roothelper::kOk,
       0700},
      {"readable by the group only", [](const std::string& f) { chmod(f.c_str(), 0750); }, roothelper::kOk, 0750},
      {"a file of root's that the user may not read",
       [](const std::string& f) {
         // The helper runs as root and could open this file although the user cannot. Installing
         // it would pass its content on, so a refusal is expected.
         ASSERT_EQ(chown(f.c_str(), 0, 0), 0);
         chmod(f.c_str(), 0600);
       },
       roothelper::kRefused, 0},
      {"a file of another user", [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), 4243, 4243), 0); },
       roothelper::kRefused, 0},
      {"writable by the group", [](const std::string& f) { chmod(f.c_str(), 0775); }, roothelper::kRefused, 0},
      {"writable by everyone", [](const std::string& f) { chmod(f.c_str(), 0757); }, roothelper::kRefused, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir folder;
    const QString app = folder.path() + QStringLiteral("/app");
    writeFile(app + "/Tarnwell", "#!/bin/sh\n", kProgram);
    writeFile(app + "/Resources/installer.pkg/Payload/stelvane", "stelvane bytes", kProgram);
    writeFile(app + "/Resources/installer.pkg/Payload/corbeld", "corbeld bytes", kProgram);
    // Only the two programs change hands; the folders and Tarnwell stay with root.
    for (const char* name : {"stelvane", "corbeld"}) {
      const std::string path = (app + "/Resources/installer.pkg/Payload/" + name).toStdString();
      ASSERT_EQ(chown(path.c_str(), user, user), 0);
    }
    // Runs after the chown above, which would otherwise undo the rows that give the file to
    // another owner.
    row.spoil((app + "/Resources/installer.pkg/Payload/corbeld").toStdString());

    roothelper::Config config;
    // Names the invoking user directly, so the test does not have to go through pkexec.
    config.invokingUid = user;
    std::vector<std::string> log;
    config.log = [&log](const std::string& line) { log.push_back(line); };
    EXPECT_EQ(roothelper::RunVerb({"install-plugin", (app + "/Resources/installer.pkg").toStdString()}, config),
              row.expected);
    struct stat st {};
    const bool landed = stat((app + "/corbeld").toLocal8Bit().constData(), &st) == 0;
    if (row.expected == roothelper::kOk) {
      ASSERT_TRUE(landed);
      // The rows with 0700 and 0750 show that the copy keeps the narrower mode and is not widened
      // to 0755.
      EXPECT_EQ(st.st_mode & 07777, row.installed);
      EXPECT_EQ(readFile(app + "/corbeld"), "corbeld bytes");
    } else {
      EXPECT_FALSE(landed) << std::oct << (st.st_mode & 07777);
      // stelvane is good in every row, so a refusal because of corbeld must hold it back too.
      EXPECT_FALSE(QFile::exists(app + "/stelvane"));
      EXPECT_FALSE(log.empty());
    }
  }
}

TEST(RootHelperInstallPlugin, ReplacesAnOlderPluginAndTakesOnlyItsOneArgument) {
  QTemporaryDir folder;
  const QString app = folder.path();
  writeFile(app + "/Tarnwell", "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Stands for the older plugin. There is no corbeld beside it, so the successful run has to
  // replace one file and add another.
  writeFile(app + "/stelvane", "old");
  writeFile(app + "/Resources/installer.pkg/Payload/stelvane", "new stelvane");
  writeFile(app + "/Resources/installer.pkg/Payload/corbeld", "new corbeld");
  roothelper::Config config;
  config.log = [](const std::string&) {};
  const std::string package = (app + "/Resources/installer.pkg").toStdString();
  // Both wrong argument counts are tried before the real install, while the old content is still
  // there to show that they changed nothing.
  EXPECT_EQ(roothelper::RunVerb({"install-plugin"}, config), roothelper::kUsage);
  EXPECT_EQ(roothelper::RunVerb({"install-plugin", package, app.toStdString()}, config), roothelper::kUsage);
  EXPECT_EQ(readFile(app + "/stelvane"), "old");
  EXPECT_EQ(roothelper::RunVerb({"install-plugin", package}, config), roothelper::kOk);
  EXPECT_EQ(readFile(app + "/stelvane"), "new stelvane");
}

TEST(RootHelperInstallPlugin, WhatLandsInAFolderIsThatFoldersOwnPayloadWhileFoldersAreRenamed) {
  // Two application folders whose parents keep trading names: whichever folder the helper ends up
  // installing into, the files it installs there come from that folder's own package.
  QTemporaryDir folder;
  const std::string base = folder.path().toStdString();
  // Directory descriptors stay with their directory when a parent is renamed, so apps[0] remains
  // the folder marked "x" wherever it currently sits.
  int apps[2];
  for (int side = 0; side < 2; ++side) {
    const QString app = folder.path() + (side ? "/y/app" : "/x/app");
    const QByteArray mark = side ? "y" : "x";
    writeFile(app + "/Tarnwell", "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(app + "/Resources/installer.pkg/Payload/stelvane", mark + " stelvane");
    writeFile(app + "/Resources/installer.pkg/Payload/corbeld", mark + " corbeld");
    apps[side] = open(app.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // follows its folder
    ASSERT_GE(apps[side], 0);
  }
  const std::string x = base + "/x", y = base + "/y";
  std::atomic<bool> stop{false};
  std::atomic<long> exchanged{0};
  // RENAME_EXCHANGE swaps the two names in one step, so x and y both exist at every moment and
  // only the folders behind them change.
  std::thread swapper([&] {
    while (!stop.load())
      if (renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) == 0)
        ++exchanged;
  });
  // A shared_ptr runs its deleter even for a null pointer, so the thread is joined when a failed
  // ASSERT leaves the test early; destroying a thread that is still joinable would end the
  // process. It is declared after everything the deleter uses and is therefore destroyed before
  // them.
  std::shared_ptr<void> joinSwapper(nullptr, [&](void*) {
    stop = true;
    swapper.join();
    close(apps[0]);
    close(apps[1]);
  });
  auto readAt = [](int dir, const char* name) {
    std::string text;
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return std::string("<none>");
    char buffer[64];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
  };
  roothelper::Config config;
  config.log = [](const std::string&) {};
  int installed = 0;
  for (int i = 0; i < 400; ++i) {
    // The argument names x in every round, but the folder behind it can change during the call. A
    // round may therefore fail; only what actually landed is judged.
    const int status = roothelper::RunVerb({"install-plugin", x + "/app/Resources/installer.pkg"}, config);
    installed += status == roothelper::kOk;
    for (int side = 0; side < 2; ++side) {
      for (const char* name : {"stelvane", "corbeld"}) {
        const std::string landed = readAt(apps[side], name);
        if (landed != "<none>") {
          // "x stelvane" found in the folder marked "y" would differ from that folder's own "y
          // stelvane" and fail here.
          ASSERT_EQ(landed, readAt(apps[side], (std::string("Resources/installer.pkg/Payload/") + name).c_str()))
              << "round " << i;
        }
        // Removed so that anything found in the next round was installed in that round; the error
        // for a missing file is ignored.
        unlinkat(apps[side], name, 0);
      }
    }
  }
  // Joins the swapper before the counts are read and closes both descriptors, so apps must not be
  // used below this point.
  joinSwapper.reset();
  // Without at least one swap and one successful install, the loop would have passed without
  // testing anything.
  EXPECT_GT(exchanged.load(), 0);
  EXPECT_GT(installed, 0);
}
