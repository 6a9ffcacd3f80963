// The mount service run as a user would run it: exit statuses and log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "TestSupport.h"

namespace {

// Encodes three bytes at a time into four characters. "Untitled" has 8 bytes, so the groups "Unt",
// "itl" and "ed" give "VW50", "aXRs" and "ZWQ=".
std::string Base64(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The casts stop bytes from 0x80 up from sign-extending. A negative char in the second or
        // third place would set the bits of the bytes before it.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        // A last group of one byte ends in "==", one of two bytes in "=". For "ed", v is 0x656400,
        // whose first three sextets 25, 22 and 16 give "ZWQ".
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// Gives each test a folder of its own with the images that the rows name. Only the images are
// created: the missing device and the mount point are just paths.
class ExitStatus : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves SetUp at once and the test body does not run, so no test sees the
        // empty paths.
        if (!HasPrivateTmp())
            GTEST_SKIP() << "needs a private /tmp (root, mount namespace) to read the service log";
        zero = dir.File("zero.img");
        // One MiB of zero bytes opens and reads like a device but holds no file system, so the
        // failures come from recognising the volume, not from opening it.
        WriteFileBytes(zero, std::vector<unsigned char>(1 << 20));
        missing = dir.File("missing.img");
        mountPoint = dir.File("mnt");
        // The file name has 144 bytes, within the usual limit of 255 for one name, so the file can
        // be created although its path is over 127 bytes.
        longDevice = dir.File(std::string(140, 'n') + ".img");  // a real image, past 127 bytes
        WriteFileBytes(longDevice, std::vector<unsigned char>(1 << 20));
    }
    TempDir dir;
    std::string zero, missing, mountPoint, longDevice;
};

// Every row is one run of the program, checked for its status, standard error, mount point and
// log. The checks are EXPECT, so a failing row does not hide the rows after it.
TEST_F(ExitStatus, Table)
{
    const std::string name = Base64("Untitled");
    const std::string secret = "s3cret-pass";
    // One password on each side of the 127-byte limit.
    const std::string pw127(127, 'q'), pw128(128, 'q');
    // The engines are tried in the order NTFS, FAT, exFAT, and each leaves one line. The list is
    // compared in order, so a changed order of engines fails these rows.
    const std::vector<std::string> noEngine = {"Mount volume, device : " + zero, "mount volume, open ntfs failed.",
                                               "mount volume, open fat failed.", "mount volume, open exfat failed."};
    const std::string notDirectory = dir.File("not-a-directory");
    // A regular file at the mount point's path is what leads to status 21.
    WriteFileBytes(notDirectory, {'x'});
    // One run: its arguments, the text fed to standard input, and the status and log messages
    // expected from it.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        // The complete list in order, once the detection's own lines are taken out. An extra
        // message fails the row just as a missing one does.
        std::vector<std::string> log;
    } cases[] = {
        {"no arguments", {}, "", 255, {}},
        {"mount point is a file", {zero, notDirectory, name}, "", 21,
         {"Mount volume, device : " + zero, "Mount volume, mount point : " + notDirectory + " is not a directory."}},
        {"missing device", {missing, mountPoint, name}, "", 19,
         {"Mount volume, device : " + missing, "Open device error, name = " + missing + ", err:",
          "Mount volume, device : " + missing + " device io error."}},
        {"zero-filled image", {zero, mountPoint, name}, "", 18, noEngine},
        {"read-only zero-filled image", {zero, mountPoint, name, "ro"}, "", 18, noEngine},
        {"a fourth argument is never a password", {zero, mountPoint, name, Base64(secret)}, "", 18, noEngine},
        {"password on an unencrypted image", {zero, mountPoint, name, "rw", Base64(secret)}, "", 17,
         {"Mount volume, device : " + zero, "not a bitlocker device:" + zero,
          "Mount volume, device : " + zero + " device io error."}},
        {"password from standard input", {zero, mountPoint, name, "rw", "-"}, secret + "\n", 17,
         {"Mount volume, device : " + zero, "not a bitlocker device:" + zero,
          "Mount volume, device : " + zero + " device io error."}},
        {"password of 127 bytes is tried", {zero, mountPoint, name, "rw", Base64(pw127)}, "", 17,
         {"Mount volume, device : " + zero, "not a bitlocker device:" + zero,
          "Mount volume, device : " + zero + " device io error."}},
        // The unlock checks the length; this device is refused before.
        {"password over 127 bytes", {zero, mountPoint, name, "rw", Base64(pw128)}, "", 17,
         {"Mount volume, device : " + zero, "not a bitlocker device:" + zero,
          "Mount volume, device : " + zero + " device io error."}},
        {"password over 127 bytes from standard input", {zero, mountPoint, name, "rw", "-"}, pw128 + "\n", 17,
         {"Mount volume, device : " + zero, "not a bitlocker device:" + zero,
          "Mount volume, device : " + zero + " device io error."}},
        {"device node over 127 bytes", {longDevice, mountPoint, name}, "", 19,
         {"Mount volume, device : " + longDevice, "Mount volume, device : " + longDevice + " device io error."}},
        {"device node over 127 bytes with a password", {longDevice, mountPoint, name, "rw", Base64(secret)}, "", 19,
         {"Mount volume, device : " + longDevice, "Mount volume, device : " + longDevice + " device io error."}},
        {"check: zero-filled image", {zero}, "", 18,
         {"fuse check disk : " + zero, "fuse_chkdsk, open volume failed."}},
        {"check: missing device", {missing}, "", 19,
         {"fuse check disk : " + missing, "Open device error, name = " + missing + ", err:",
          "fuse_chkdsk, device io error."}},
        {"check: password on an unencrypted image", {zero, secret}, "", 17,
         {"fuse check disk : " + zero, "not a bitlocker device:" + zero, "fuse_chkdsk, invalid password."}},
        {"check: password from standard input", {zero, "-"}, secret + "\n", 17,
         {"fuse check disk : " + zero, "not a bitlocker device:" + zero, "fuse_chkdsk, invalid password."}},
        {"check: password over 127 bytes", {zero, pw128}, "", 17,
         {"fuse check disk : " + zero, "not a bitlocker device:" + zero, "fuse_chkdsk, invalid password."}},
        {"check: device node over 127 bytes", {longDevice, secret}, "", 19,
         {"fuse check disk : " + longDevice, "fuse_chkdsk, device io error."}},
    };
    // What a failing form says on standard error: one line, for whoever started it.
    const std::map<int, std::string> says = {
        {17, " does not unlock with this password"},
        {18, " holds no NTFS"},
        {19, ""},
        {21, "the mount point " + notDirectory + " is not a directory: give an empty directory"},
    };
    // The rows share one mount point path, so each must leave it absent for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = RunStelvane(c.args, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, "");
        // The usage row is left out: the map of messages has no entry for 255, and at() would
        // throw.
        if (c.status != 255) {
            // With 0 as its start, rfind can match only at the very beginning, so this is a
            // "starts with" test.
            EXPECT_EQ(run.errors.rfind("stelvane: ", 0), 0u) << run.errors;
            // Exactly one line break: a second line, or a line without its end, fails.
            EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
            EXPECT_NE(run.errors.find(says.at(c.status)), std::string::npos) << run.errors;
        }
        // The mount point the mount form made goes again when the mount fails.
        EXPECT_NE(access(mountPoint.c_str(), F_OK), 0) << "a failed mount left " << mountPoint;
        // Clears what a failed check has just reported, so that the next row starts without a
        // mount point. When the directory is already gone, rmdir fails and nothing changes.
        rmdir(mountPoint.c_str());
        // BitLocker detection may add lines of its own before its verdict.
        std::vector<std::string> log;
        // Only lines that begin with this prefix are dropped; the others keep their order for the
        // comparison.
        for (const auto& line : run.log)
            if (line.rfind("CMountUtility::", 0) != 0)
                log.push_back(line);
        EXPECT_EQ(log, c.log);
        // Searches the log text itself and not the filtered list, so the lines dropped above are
        // covered too.
        EXPECT_EQ(run.logText.find(secret), std::string::npos) << "a password reached the log";
        // The 128-byte password contains this run of 127 letters, so one search finds either of
        // them.
        EXPECT_EQ(run.logText.find(pw127), std::string::npos) << "a password reached the log";
    }
}

// Without arguments the usage is shown, and it points whoever shares the machine to "-": the
// password read from standard input, never on the command line that every local user can read.
TEST_F(ExitStatus, UsageNamesStandardInputAsThePasswordFormOnASharedMachine)
{
    RunResult run = RunStelvane({});
    EXPECT_EQ(run.status, 255);
    // The two forms take the password differently: the mount form in Base64, the check form as it
    // is. Neither text contains the other, so both lines of the usage must be there.
    EXPECT_NE(run.errors.find("[BitLocker password in Base64 | -]"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("[BitLocker password | -]"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("standard input"), std::string::npos) << run.errors;
    EXPECT_EQ(run.output, "");
}

// "--help" and "-h" ask for the usage: it comes on standard output with status 0, and nothing
// takes them for a device to check.
TEST_F(ExitStatus, HelpPrintsTheUsage)
{
    for (const char* ask : {"--help", "-h"}) {
        SCOPED_TRACE(ask);
        RunResult run = RunStelvane({ask});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.output.find("usage: stelvane <device node> <mount point>"), std::string::npos) << run.output;
        EXPECT_EQ(run.errors, "");
        // Asking for help ends before the service writes its first log line.
        EXPECT_TRUE(run.log.empty()) << run.logText;
    }
}

// A Windows-made BitLocker volume: a wrong password ends with 17 in both forms.
TEST_F(ExitStatus, WrongBitLockerPassword)
{
    // The volumes are test data that may not be installed; without them the test is skipped, not
    // failed.
    if (!UnpackBitLockerImages(dir.Path(), {"bitlk-aes-xts-128.img"}))
        GTEST_SKIP() << "BitLocker test volumes not found in " TW_TEST_DATA;
    const std::string image = dir.File("bitlk-aes-xts-128.img");
    const std::string wrong = "not-anaconda";
    struct Case {
        std::vector<std::string> args;
        // Just the first and the last message are fixed. What the unlock logs between them may
        // vary, apart from the failure line searched for below.
        std::string first, last;
    } cases[] = {
        {{image, mountPoint, "U2FtcGxl", "rw", "-"}, "Mount volume, device : " + image,
         "Mount volume, device : " + image + " device io error."},
        {{image, "-"}, "fuse check disk : " + image, "fuse_chkdsk, invalid password."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Both rows pass "-", so the password goes in on standard input, ended by a line break.
        RunResult run = RunStelvane(c.args, wrong + "\n");
        EXPECT_EQ(run.status, 17);
        // Ends the test on an empty log, because front() and back() of an empty vector are
        // undefined.
        ASSERT_FALSE(run.log.empty());
        EXPECT_EQ(run.log.front(), c.first);
        EXPECT_EQ(run.log.back(), c.last);
        // Status 17 also comes from a device that is not BitLocker at all. This line shows that
        // the volume was recognised and the password really tried.
        EXPECT_NE(run.logText.find("unlock drive failed, " + image), std::string::npos) << run.logText;
        EXPECT_EQ(run.logText.find(wrong), std::string::npos) << "a password reached the log";
    }
}

// Standard output is the check form's progress channel (relayed and read as percentages): the
// BitLocker To Go probe's notes go to the log. A plain FAT volume given a password is probed that
// way before it is found not to be BitLocker.
TEST_F(ExitStatus, BitLockerProbeWritesNothingOnStandardOutput)
{
    const std::string image = dir.File("fat.img");
    // The single quotes keep each path one word for the shell. ASSERT, because without the image
    // neither row would reach the probe.
    ASSERT_EQ(std::system(("bash '" TW_SOURCE_DIR "/tests/fixtures/make-sample.sh' '" + image + "'").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        // A fragment of the last message, not the whole of it: in the mount form the device path
        // stands before it.
        const char* last;
    } cases[] = {
        {{image, mountPoint, "U2FtcGxl", "rw", "-"}, " device io error."},
        {{image, "-"}, "fuse_chkdsk, invalid password."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        RunResult run = RunStelvane(c.args, "pass\n");
        EXPECT_EQ(run.status, 17);
        EXPECT_EQ(run.output, "");
        // Proves that the probe ran and wrote its note. Without this, the empty standard output
        // above would show nothing.
        EXPECT_NE(run.logText.find("Open fat volume success."), std::string::npos) << run.logText;
        ASSERT_FALSE(run.log.empty());
        EXPECT_NE(run.log.back().find(c.last), std::string::npos) << run.logText;
    }
}

// The log lives in a world-writable directory; what others plant there is never written.
TEST_F(ExitStatus, PlantedLogFilesAreLeftAlone)
{
    // The fixed path the service logs to, which is why the fixture asks for a private /tmp.
    const std::string log = "/tmp/mounter-log.log";
    const std::string victim = dir.File("victim");
    struct Case {
        const char* name;
        // A plain function pointer: the lambdas capture nothing and get both paths as parameters.
        void (*plant)(const std::string& log, const std::string& victim);
    } cases[] = {
        {"symbolic link", [](const std::string& l, const std::string& v) { ASSERT_EQ(symlink(v.c_str(), l.c_str()), 0); }},
        {"hard link", [](const std::string& l, const std::string& v) { ASSERT_EQ(link(v.c_str(), l.c_str()), 0); }},
        {"another user's file",
         [](const std::string& l, const std::string&) {
             WriteFileBytes(l, {'o', 'l', 'd'});
             // The file is written first and then handed to uid 65534, so the log path holds a
             // file that root does not own.
             ASSERT_EQ(chown(l.c_str(), 65534, 65534), 0);
         }},
    };
    // The log is shared with the other tests in this /tmp, so its text is kept and put back at the
    // end.
    std::string saved = ReadFileText(log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, so a row that damaged it does not fail the next one.
        WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
        // symlink() and link() fail when the name exists. unlink removes the name itself and does
        // not follow a link to the victim.
        unlink(log.c_str());
        c.plant(log, victim);
        // A missing device is a run that has messages to log, so there is something the service
        // could write into the planted file.
        RunResult run = RunStelvane({missing, mountPoint, "bmFtZQ=="});
        EXPECT_EQ(run.status, 19);
        EXPECT_EQ(ReadFileText(victim), "keep");
        // The two links lead to the victim, checked above; only this row has content of its own at
        // the log path.
        if (std::string(c.name) == "another user's file") {
            EXPECT_EQ(ReadFileText(log), "old");
        }
    }
    // The log path still holds the last row's file. Writing over that would leave the log with uid
    // 65534, and the service would not write to it.
    unlink(log.c_str());
    WriteFileBytes(log, std::vector<unsigned char>(saved.begin(), saved.end()));
    chmod(log.c_str(), 0600);
}

}  // namespace
