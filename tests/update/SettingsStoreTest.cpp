/*
 * Checks the JSON settings file behind SettingsStore: where it lies, what unreadable content
 * gives, and what survives a write. Most cases put raw text in the file behind the store's back
 * and then use its getters and setters, so the store has to go by what is on disk and not by what
 * it saw when it was made. The last two tests press on the same file with threads, forked
 * processes and kills, where a lost key or a half-written object would show.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "SettingsStore.h"
#include "UpdateTestSupport.h"

using platform::SettingsStore;
using updatetest::ReadFile;
using updatetest::TempFolder;
using updatetest::WriteFile;

namespace {

// Runs `body` with XDG_CONFIG_HOME and HOME set as given, restoring both afterwards.
template <typename F>
void WithEnvironment(const char* config, const char* home, F body)
{
    // Copied into strings because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    std::string oldConfig = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    // An empty string cannot tell an unset variable from an empty one, so that is kept separately
    // for the restore.
    bool hadConfig = getenv("XDG_CONFIG_HOME"), hadHome = getenv("HOME");
    // A null argument means the variable is to be unset, which differs from passing "".
    config ? setenv("XDG_CONFIG_HOME", config, 1) : unsetenv("XDG_CONFIG_HOME");
    home ? setenv("HOME", home, 1) : unsetenv("HOME");
    body();
    hadConfig ? setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    hadHome ? setenv("HOME", oldHome.c_str(), 1) : unsetenv("HOME");
}

}  // namespace

TEST(SettingsStore, PathFollowsXdgConfigHomeOnlyWhenAbsolute)
{
    WithEnvironment("/cfg", "/home/u", [] { EXPECT_EQ(SettingsStore::DefaultPath(), "/cfg/Tarnwell/defaults.json"); });
    WithEnvironment(nullptr, "/home/u",
                    [] { EXPECT_EQ(SettingsStore::DefaultPath(), "/home/u/.config/Tarnwell/defaults.json"); });
    // A relative value is passed over and not resolved against the current folder; the empty value
    // below is treated the same way.
    WithEnvironment("relative/cfg", "/home/u",
                    [] { EXPECT_EQ(SettingsStore::DefaultPath(), "/home/u/.config/Tarnwell/defaults.json"); });
    WithEnvironment("", "/home/u",
                    [] { EXPECT_EQ(SettingsStore::DefaultPath(), "/home/u/.config/Tarnwell/defaults.json"); });
}

TEST(SettingsStore, GarbageAndWrongTypesReadAsAbsent)
{
    // The two flags are separate because a wrong type hides only its own key: with "100" holding
    // an object, the boolean beside it still reads.
    struct Row {
        const char* contents;
        bool hasBool;  // "AUTO_MOUNT_NTFS_AS_RW" reads true
        bool hasString;  // "100" reads "1.3.0"
    } rows[] = {
        {"", false, false},
        {"garbage", false, false},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": true, \"100\": \"1.3.0\"", false, false},  // cut short
        {"[true, \"1.3.0\"]", false, false},
        {"null", false, false},
        {"\"text\"", false, false},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": 1, \"100\": 130}", false, false},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": \"true\", \"100\": [\"1.3.0\"]}", false, false},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": null, \"100\": null}", false, false},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": true, \"100\": {\"v\": \"1.3.0\"}}", true, false},
        {"{\"AUTO_MOUNT_NTFS_AS_RW\": true, \"100\": \"1.3.0\"}", true, true},
        {"\xEF\xBB\xBF{\"AUTO_MOUNT_NTFS_AS_RW\": true}", true, false},  // a byte-order mark is passed over
    };
    TempFolder folder;
    for (const Row& row : rows) {
        SettingsStore store(folder.File("defaults.json"));
        // Written after the store was constructed, so the getters must read the file when they are
        // called.
        WriteFile(store.Path(), row.contents);
        EXPECT_EQ(store.GetBool("AUTO_MOUNT_NTFS_AS_RW").has_value(), row.hasBool) << row.contents;
        EXPECT_EQ(store.GetString("100").has_value(), row.hasString) << row.contents;
        if (row.hasString) {
            EXPECT_EQ(*store.GetString("100"), "1.3.0");
        }
        // A write over garbage starts from an empty object; over an object it keeps the rest.
        ASSERT_TRUE(store.SetBool("FIRST_USE_FLAG", true));
        EXPECT_EQ(store.GetBool("FIRST_USE_FLAG"), true) << row.contents;
        // Checked again after the write: a readable boolean has to survive it, and a wrongly typed
        // one must not turn into a boolean.
        EXPECT_EQ(store.GetBool("AUTO_MOUNT_NTFS_AS_RW").has_value(), row.hasBool) << row.contents;
    }
    // Deep nesting and a huge file are garbage too, never a crash.
    SettingsStore store(folder.File("deep.json"));
    // 100000 nested arrays are well-formed JSON, but a parser that recurses for each level could
    // run out of stack on them.
    WriteFile(store.Path(), std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_FALSE(store.GetBool("x").has_value());
    // This is a valid object with a boolean x and about 2 MiB of padding (2 << 20 is 2097152
    // bytes), so only its size can make x read as absent.
    WriteFile(store.Path(), "{\"x\": true, \"pad\": \"" + std::string(2 << 20, 'a') + "\"}");
    EXPECT_FALSE(store.GetBool("x").has_value());
}

TEST(SettingsStore, WritesKeepUnknownKeysAndTheFileIsTheUsersAlone)
{
    TempFolder folder;
    // Two folder levels are missing here; the first SetString has to create them.
    std::string path = folder.File("cfg/Tarnwell/defaults.json");
    SettingsStore store(path);
    ASSERT_TRUE(store.SetString("100", "1.3.0"));
    // Plays another program that edits the file between two writes of the same store. The next
    // SetBool must start from this content, or the foreign keys would be lost.
    WriteFile(path, "{\"100\": \"1.3.0\", \"SOMEONE_ELSES\": {\"nested\": [1, 2]}, \"n\": 5}");
    ASSERT_TRUE(store.SetBool("AUTO_MOUNT_NTFS_AS_RW", true));
    ASSERT_TRUE(store.Remove("n"));
    nlohmann::json object = nlohmann::json::parse(ReadFile(path));
    // Parsed objects are compared, so key order and spacing do not matter.
    EXPECT_EQ(object, nlohmann::json::parse(
                          R"({"100": "1.3.0", "SOMEONE_ELSES": {"nested": [1, 2]}, "AUTO_MOUNT_NTFS_AS_RW": true})"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(folder.File("cfg/Tarnwell").c_str(), &st), 0);
    // The folder made by the first write must be closed to other users as well, not just the file.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "the temporary file is renamed, not left";
    // Text that is not UTF-8 is stored with replacement characters, not lost with the whole file.
    ASSERT_TRUE(store.SetString("bad", std::string("a\xff" "b")));
    EXPECT_EQ(store.GetString("100"), "1.3.0");
    // The byte 0xFF never occurs in UTF-8 and becomes U+FFFD, written EF BF BD. The literals are
    // split before b because b is a hex digit and would be read as part of the escape.
    EXPECT_EQ(store.GetString("bad"), "a\xEF\xBF\xBD" "b");
}

TEST(SettingsStore, ConcurrentWritersInThreadsAndProcessesLoseNothing)
{
    TempFolder folder;
    std::string path = folder.File("defaults.json");
    constexpr int kRounds = 40;
    std::vector<pid_t> children;
    // The children are forked before any thread is started, so each begins as a copy of a process
    // without the writer threads.
    for (int p = 0; p < 3; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            SettingsStore store(path);  // a store of its own: only the file lock is shared
            for (int i = 0; i < kRounds; ++i)
                store.SetString("proc" + std::to_string(p) + "_" + std::to_string(i), "v");
            // _exit leaves without running the parent's exit handlers or flushing its copied
            // output buffers a second time.
            _exit(0);
        }
        children.push_back(pid);
    }
    SettingsStore shared(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value, since the loop changes it while the threads run; the rest
        // outlives them because they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i)
                shared.SetBool("thread" + std::to_string(t) + "_" + std::to_string(i), true);
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    nlohmann::json object = shared.Snapshot();
    // Three processes and three threads write 40 distinct keys each, 240 in all. A writer that
    // saved over an outdated read would drop somebody's key and lower the count.
    EXPECT_EQ(object.size(), 6u * kRounds);
}

TEST(SettingsStore, AWriterKilledMidLoopLeavesAWholeObject)
{
    TempFolder folder;
    std::string path = folder.File("defaults.json");
    SettingsStore store(path);
    ASSERT_TRUE(store.SetString("KEEP", "me"));
    for (int round = 0; round < 20; ++round) {
        pid_t pid = fork();
        if (pid == 0) {
            SettingsStore writer(path);
            // The loop has no end; the child leaves it only through SIGKILL. The value's length
            // runs from 1000 to 5999, so a mix of old and new content would not easily pass as
            // valid JSON.
            for (unsigned i = 0;; ++i)
                writer.SetString("counter", std::string(1000 + i % 5000, 'x'));
        }
        // The wait grows from 2 ms in the first round to 30.5 ms in the last, to hit the writer at
        // different points.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + 1500 * round));
        kill(pid, SIGKILL);
        int status;
        // After this the child is gone, so nothing writes to the file while it is read below.
        waitpid(pid, &status, 0);
        // Whatever moment the kill hit, the file is one complete object and the next write works.
        nlohmann::json object = nlohmann::json::parse(ReadFile(path), nullptr, false);
        // Parsing runs with exceptions off and gives a discarded value for broken text, which is
        // not an object.
        ASSERT_TRUE(object.is_object()) << "round " << round;
        EXPECT_EQ(store.GetString("KEEP"), "me");
        // Fails or hangs if the killed writer left behind a lock or temporary file that blocks the
        // next one.
        ASSERT_TRUE(store.SetBool("after", true));
        EXPECT_EQ(store.GetString("KEEP"), "me");
    }
}
