/*
 * These tests check the login entry and the stored settings against real files in a scratch
 * folder. Two helpers play the part of a desktop launcher, so an Exec line is judged by the
 * argument it yields and not by its spelling. The autostart tests write entries, edit them as a
 * user might and ask again whether they are enabled. The settings test does the same with the JSON
 * file. Each test redirects the environment before it asks for a path, which keeps the account's
 * own configuration out of it.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "AppCoreTestSupport.h"
#include "Autostart.h"
#include "ConfigureManager.h"

namespace {

// What a launcher makes of an Exec value holding one argument: string escapes first, then the
// quoting, then "%%".
std::string LauncherArgument(const std::string& value)
{
    // First pass: the string escapes of the desktop file. A backslash before a character not
    // listed gives that character, and a lone one at the end is kept. Four backslashes in the file
    // become two here and one after the quoting pass.
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            unescaped += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
        } else {
            unescaped += value[i];
        }
    }
    std::string unquoted;
    // Assumes that a value with an opening quote also ends in one: the loop stops before the last
    // character without looking at it. Inside, a backslash makes the next character literal.
    if (!unescaped.empty() && unescaped.front() == '"') {
        for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
            if (unescaped[i] == '\\')
                ++i;
            unquoted += unescaped[i];
        }
    } else {
        unquoted = unescaped;
    }
    // The first percent sign of a pair is copied and the second skipped, so "100%%" gives "100%".
    // A single one is passed through as it is.
    std::string result;
    for (size_t i = 0; i < unquoted.size(); ++i) {
        result += unquoted[i];
        if (unquoted[i] == '%' && i + 1 < unquoted.size() && unquoted[i + 1] == '%')
            ++i;
    }
    return result;
}

// Returns the raw text after the first line that starts with "Exec=", still escaped, or an empty
// string if there is none.
std::string ExecValue(const std::string& entry)
{
    std::istringstream lines(entry);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("Exec=", 0) == 0)
            return line.substr(5);
    return {};
}

// Gives the validator's exit code, or -1 when it is not installed or did not exit normally. The
// path goes between single quotes for the shell, so it must not contain one itself.
int DesktopFileValidate(const std::string& path)
{
    if (access("/usr/bin/desktop-file-validate", X_OK) != 0)
        return -1;
    int status = std::system(("/usr/bin/desktop-file-validate '" + path + "' >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Autostart, EntryIsValidAndGivesTheProgramPathBackVerbatim)
{
    ScratchDir dir("tw-autostart");
    ScopedEnv config("XDG_CONFIG_HOME", dir.path() + "/conf ig");
    // The third path gathers characters with a meaning of their own in an Exec line: a double
    // quote, a dollar sign, backticks, a backslash, a percent sign, an apostrophe and a semicolon.
    // The folder for the entries has a space too.
    const std::string programs[] = {
        "/usr/bin/tarnwell",
        "/opt/My Apps/Tarnwell",
        "/opt/we\"ird $HOME `id` back\\slash 100%/it's;Tarnwell",
    };
    for (const std::string& program : programs) {
        platform::AutostartEntry entry(ConfigureManager::kLoginItemIdentifier, "Tarnwell", program);
        ASSERT_TRUE(entry.SetEnabled(true)) << program;
        EXPECT_EQ(entry.Path(), dir.path() + "/conf ig/autostart/" + ConfigureManager::kLoginItemIdentifier + ".desktop");
        EXPECT_TRUE(entry.IsEnabled());
        std::string contents = ReadWholeFile(entry.Path());
        EXPECT_EQ(LauncherArgument(ExecValue(contents)), program) << contents;
        int validated = DesktopFileValidate(entry.Path());
        // A negative result means there is no verdict, so a machine without the validator still
        // passes.
        if (validated >= 0) {
            EXPECT_EQ(validated, 0) << contents;
        }
    }
}

TEST(Autostart, HiddenOrSwitchedOffOrMissingEntriesAreNotEnabled)
{
    ScratchDir dir("tw-autostart");
    ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    platform::AutostartEntry entry(ConfigureManager::kLoginItemIdentifier, "Tarnwell", "/usr/bin/tarnwell");
    EXPECT_FALSE(entry.IsEnabled());
    ASSERT_TRUE(entry.SetEnabled(true));
    std::string written = ReadWholeFile(entry.Path());

    // Each extra text lands at the end of the generated entry. Spaces around the equals sign are
    // allowed, Hidden=false does no harm, and a Hidden=true under another group header does not
    // count. The appended X-GNOME-Autostart-enabled=false follows a line that says true, and the
    // entry must then read as off.
    struct Row {
        const char* extra;
        bool enabled;
    } rows[] = {
        {"", true},
        {"Hidden=true\n", false},
        {"Hidden = true\n", false},
        {"Hidden=false\n", true},
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"[Other Group]\nHidden=true\n", true},
    };
    for (const Row& row : rows) {
        // Starts from the saved original for each row, so the extras do not pile up.
        std::string contents = written;
        // The generated entry says X-GNOME-Autostart-enabled=true; a user may edit it.
        WriteWholeFile(entry.Path(), contents + row.extra);
        EXPECT_EQ(entry.IsEnabled(), row.enabled) << row.extra;
    }

    // Switching off removes the file instead of marking it, and doing so again with no file there
    // still succeeds.
    ASSERT_TRUE(entry.SetEnabled(false));
    EXPECT_FALSE(entry.IsEnabled());
    EXPECT_NE(access(entry.Path().c_str(), F_OK), 0);
    EXPECT_TRUE(entry.SetEnabled(false));
}

TEST(Autostart, ConfigHomeFallsBackToHomeWhenUnsetOrRelative)
{
    ScopedEnv home("HOME", "/home/someone");
    {
        // A relative value is ignored in favour of .config under HOME. The inner block ends this
        // override before the next one is set.
        ScopedEnv config("XDG_CONFIG_HOME", "relative/conf");
        EXPECT_EQ(platform::UserConfigHome(), "/home/someone/.config");
    }
    ScopedEnv config("XDG_CONFIG_HOME", "/elsewhere");
    EXPECT_EQ(platform::UserConfigHome(), "/elsewhere");
}

TEST(ConfigureManager, InvertedBooleansAbsentReadAsOnAndOtherKeysStay)
{
    ScratchDir dir("tw-settings");
    ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    platform::SettingsStore store(platform::SettingsStore::DefaultPath());
    ConfigureManager settings(store, platform::AutostartEntry(ConfigureManager::kLoginItemIdentifier, "Tarnwell",
                                                              "/usr/bin/tarnwell"));
    // A fresh account.
    EXPECT_TRUE(settings.autoMountNtfsAsRW());
    EXPECT_TRUE(settings.fisrtUseFlag());
    EXPECT_FALSE(settings.isStartup());

    // The file holds the opposite of what the setters are given: false is stored as true. A
    // missing key can thus read as false in the file and as on in the program.
    settings.setAutoMountNtfsAsRW(false);
    settings.setFisrtUseFlag(false);
    auto stored = nlohmann::json::parse(ReadWholeFile(store.Path()));
    EXPECT_EQ(stored["AUTO_MOUNT_NTFS_AS_RW"], true);
    EXPECT_EQ(stored["FIRST_USE_FLAG"], true);
    EXPECT_FALSE(settings.autoMountNtfsAsRW());
    EXPECT_FALSE(settings.fisrtUseFlag());

    // Only a JSON true switches the setting off. A string, a number, an array at the top, cut-off
    // text and an empty file all read as on, and none of them may throw.
    struct Row {
        const char* contents;
        bool autoMount;
    } rows[] = {
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": false}", true},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": true}", false},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": \"yes\"}", true},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": 1}", true},
        {"[true]", true},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": tru", true},
        {"", true},
    };
    for (const Row& row : rows) {
        // The file is changed behind the object's back, so the getter has to read it anew on each
        // call.
        WriteWholeFile(store.Path(), row.contents);
        EXPECT_EQ(settings.autoMountNtfsAsRW(), row.autoMount) << row.contents;
    }

    // The update kit's skipped version lives in the same file and survives our writes.
    WriteWholeFile(store.Path(), "{\"100\": \"2.1.0\", \"FIRST_USE_FLAG\": false}");
    // A write must change its own key and carry the others over: "100" and FIRST_USE_FLAG come
    // back as they were, while true is stored inverted as false.
    settings.setAutoMountNtfsAsRW(true);
    stored = nlohmann::json::parse(ReadWholeFile(store.Path()));
    EXPECT_EQ(stored["100"], "2.1.0");
    EXPECT_EQ(stored["FIRST_USE_FLAG"], false);
    EXPECT_EQ(stored["AUTO_MOUNT_NTFS_AS_RW"], false);

    // The round trip must work in both directions after the settings file has been rewritten many
    // times.
    settings.setStartup(true);
    EXPECT_TRUE(settings.isStartup());
    settings.setStartup(false);
    EXPECT_FALSE(settings.isStartup());
}
