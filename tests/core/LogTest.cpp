/*
 * Checks the service log from the text of one line up to the file it lands in. Formatting is
 * tested on fixed times without a file, opening on files planted in a temporary folder, and
 * writing through the shared instance on the real log path. The file tests need root, because
 * ownership decides whether a log file is accepted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "CDevLogs.h"
#include "TestSupport.h"

namespace {

// struct tm counts years from 1900 and months from 0, so January 2026 is stored as 126 and 0. The
// fields not set here stay zero.
struct tm MakeTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Line breaks at the end of a message are dropped, and those inside it become "?", as does 0x7f.
// Tabs and bytes from 0x80 up stay, so UTF-8 names remain readable. Each line gets exactly one
// line break, even for an empty message.
TEST(LogLine, Format)
{
    struct Case {
        struct tm when;
        const char* message;
        const char* line;
    } cases[] = {
        {MakeTime(2026, 1, 5, 9, 3, 7), "Mount volume, device : /dev/sdb1",
         "[fuse]2026-01-05 09:03:07    Mount volume, device : /dev/sdb1\n"},
        {MakeTime(1999, 12, 31, 23, 59, 59), "", "[fuse]1999-12-31 23:59:59    \n"},
        // A device path or label with a line break must not forge a second line.
        {MakeTime(2026, 6, 1, 0, 0, 0), "a\nb\rc\td\x7f", "[fuse]2026-06-01 00:00:00    a?b?c\td?\n"},
        {MakeTime(2026, 6, 1, 0, 0, 0), "caf\xc3\xa9", "[fuse]2026-06-01 00:00:00    caf\xc3\xa9\n"},
        {MakeTime(2026, 6, 1, 0, 0, 0), "pos : 16, bRslt = 1\n", "[fuse]2026-06-01 00:00:00    pos : 16, bRslt = 1\n"},
        {MakeTime(2026, 6, 1, 0, 0, 0), "\r\n", "[fuse]2026-06-01 00:00:00    \n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CDevLogs::FormatLine(c.when, c.message), c.line) << c.message;
}

TEST(LogLine, CurrentTimeHasTheLineFormat)
{
    std::string now = CDevLogs::CurrentTimeString();
    // ASSERT, since the positions read below exist only in a string of the full length, as in
    // "2026-01-05 09:03:07".
    ASSERT_EQ(now.size(), 19u) << now;
    for (size_t i : {4, 7})
        EXPECT_EQ(now[i], '-');
    EXPECT_EQ(now[10], ' ');
    for (size_t i : {13, 16})
        EXPECT_EQ(now[i], ':');
}

// The file sits in a world-writable directory: only a regular, root-owned, singly linked
// file is ever appended to.
TEST(LogFile, SafetyRules)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own the log file";
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string victim = dir.File("victim");
    WriteFileBytes(victim, {'k', 'e', 'e', 'p'});

    // Each row plants something at the log path and says whether opening it may succeed. The row
    // for the missing file must stay first: its file, log0, is examined after the loop.
    struct Case {
        const char* name;
        void (*plant)(const std::string& path, const std::string& victim);
        bool usable;
    } cases[] = {
        {"missing file is created", [](const std::string&, const std::string&) {}, true},
        {"root-owned regular file",
         [](const std::string& p, const std::string&) { WriteFileBytes(p, {'x', '\n'}); }, true},
        {"symbolic link", [](const std::string& p, const std::string& v) { ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0); },
         false},
        {"dangling symbolic link",
         [](const std::string& p, const std::string& v) { ASSERT_EQ(symlink((v + ".new").c_str(), p.c_str()), 0); },
         false},
        {"hard link to another file",
         [](const std::string& p, const std::string& v) { ASSERT_EQ(link(v.c_str(), p.c_str()), 0); }, false},
        {"file owned by another user",
         [](const std::string& p, const std::string&) {
             WriteFileBytes(p, {});
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         },
         false},
        {"FIFO without a reader", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         false},
        {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name for each row, so nothing planted earlier is in the way.
        std::string path = dir.File("log" + std::to_string(index++));
        c.plant(path, victim);
        // For the FIFO this must return at once: an open for writing that waited for a reader
        // would hang the test.
        int fd = CDevLogs::OpenLogFile(path.c_str());
        EXPECT_EQ(fd >= 0, c.usable);
        if (fd >= 0) {
            struct stat st {};
            // Asks about the open descriptor and not the path, so it describes the file that was
            // really opened.
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            close(fd);
        }
        // Both link rows lead to this file, so any write through them would show here.
        EXPECT_EQ(ReadFileText(victim), "keep");
    }
    // A new file is private to root.
    struct stat st {};
    ASSERT_EQ(stat(dir.File("log0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Opening through the dangling link with creation allowed would have made this file.
    EXPECT_EQ(access((victim + ".new").c_str(), F_OK), -1);
}

TEST(LogFile, WritesFormattedLinesToTheServicePath)
{
    if (!HasPrivateTmp() || geteuid() != 0)
        GTEST_SKIP() << "needs a private /tmp (root, mount namespace)";
    // Two long messages, of 1023 and 5000 characters; both must arrive whole.
    std::string exact(1023, 'e');
    std::string longer(5000, 'l');
    CDevLogs::Instance().WriteLog("Mount volume, device : %s, %d%%", "/dev/loop9", 42);
    // A null format adds no line: the last three lines expected below come from the other three
    // calls.
    CDevLogs::Instance().WriteLog(nullptr);
    CDevLogs::Instance().WriteLog("%s", exact.c_str());
    CDevLogs::Instance().WriteLog("%s", longer.c_str());

    std::string text = ReadFileText(CDevLogs::kLogPath);
    std::vector<std::string> lines;
    // Collects the text before each line break; an unfinished rest after the last one is not
    // taken.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_GE(lines.size(), 3u) << text;
    // The log may already hold lines of other tests, so only the last three are kept. The size
    // check above keeps the subtraction within the vector.
    lines.erase(lines.begin(), lines.end() - 3);
    // 29 characters: 6 for the tag, 19 for the time and 4 spaces. Only the length is used, so the
    // date in the sample does not matter.
    const size_t prefix = strlen("[fuse]2026-01-05 09:03:07    ");
    for (const auto& line : lines)
        ASSERT_EQ(line.compare(0, 6, "[fuse]"), 0) << line;
    EXPECT_EQ(lines[0].substr(prefix), "Mount volume, device : /dev/loop9, 42%");
    EXPECT_EQ(lines[1].substr(prefix), exact);
    EXPECT_EQ(lines[2].substr(prefix), longer);
    struct stat st {};
    ASSERT_EQ(stat(CDevLogs::kLogPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
