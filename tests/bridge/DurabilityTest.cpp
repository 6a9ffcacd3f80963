// Durability through real FUSE over each engine: what fsync reported as done, and what a close
// wrote a second earlier, survives a power cut taken at that moment while the volume is still
// mounted (the device keeps unflushed writes in a volatile cache), and the other systems' tools
// read it back. Also what durability costs: device flushes per fsync, and for many closes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CFuseObject.h"
#include "FuseMount.h"
#include "IVolume.h"
#include "TestFiles.h"
#include "FaultDevice.h"

namespace {

struct Kind {
    const char* name;
    const char* format; // shell command; %s is the image
    const char* checkKind;
    IVolume* (*open)(IStorageDevice*);
    long long bytes;
};

const Kind kKinds[] = {
    {"fat32", "mkfs.fat -F 32 -n SYNC %s >/dev/null", "fat", OpenFATVolume, 64ll << 20},
    {"exfat", "mkfs.exfat -L SYNC %s >/dev/null", "exfat", OpenEXFATVolume, 32ll << 20},
    {"ntfs", "mkntfs -F -q -Q -L SYNC %s >/dev/null 2>&1", "ntfs", OpenNtfsVolume, 64ll << 20},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

std::string Sha256(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string Pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// Runs a command; its exit status, with its output in `output`.
int Shell(const std::string& command, std::string& output)
{
    const std::string file = "/tmp/tw-sync-out-" + std::to_string(getpid());
    int status = std::system((command + " >'" + file + "' 2>&1").c_str());
    std::ifstream in(file);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(file.c_str());
    return status;
}

// A volatile device whose flushes can be held at the device, as a slow disk holds them.
class HeldFlushDevice : public FaultDevice {
public:
    using FaultDevice::FaultDevice;
    // From now on every flush waits at the device until Release.
    void Hold()
    {
        std::lock_guard<std::mutex> hold(m_gate);
        m_held = true;
        m_released = false;
    }
    void Release()
    {
        std::lock_guard<std::mutex> hold(m_gate);
        m_held = false;
        m_released = true;
        m_changed.notify_all();
    }
    bool Released()
    {
        std::lock_guard<std::mutex> hold(m_gate);
        return m_released;
    }
    // True once a flush waits at the device; false when none came within `limit`.
    bool WaitForHeldFlush(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> hold(m_gate);
        return m_changed.wait_for(hold, limit, [this] { return m_waiting > 0; });
    }
    bool Flush() override
    {
        {
            std::unique_lock<std::mutex> hold(m_gate);
            if (m_held) {
                ++m_waiting;
                m_changed.notify_all();
                m_changed.wait(hold, [this] { return !m_held; });
                --m_waiting;
            }
        }
        return FaultDevice::Flush();
    }

private:
    std::mutex m_gate;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
    int m_waiting = 0;
};

class Durability : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
        tools = TW_ORACLE_TOOLS;
        if (access((tools + "/check-volume").c_str(), X_OK) != 0)
            GTEST_SKIP() << "no check tools at " << tools;
        char pattern[] = "/tmp/tw-bridge-sync-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        image = work + "/volume.img";
        std::ofstream(image).close();
        ASSERT_EQ(truncate(image.c_str(), GetParam().bytes), 0);
        char command[512];
        std::snprintf(command, sizeof command, GetParam().format, image.c_str());
        ASSERT_EQ(std::system(command), 0) << command;
        device = std::make_unique<HeldFlushDevice>(image, FaultDevice::Fault::Volatile);
        ASSERT_TRUE(device->Open());
        volume = GetParam().open(device.get());
        ASSERT_NE(volume, nullptr);
        mount = std::make_unique<FuseMount>(volume, false, device->GetTotalSectors());
        ASSERT_TRUE(mount->Mounted());
    }
    void TearDown() override
    {
        if (mount) {
            EXPECT_TRUE(mount->Unmount());
            mount.reset();
        }
        if (volume != nullptr) {
            CFuseObject::Instance().FlushOpenFiles();
            EXPECT_TRUE(volume->Umount());
            delete volume;
        }
        device.reset();
        if (!work.empty())
            std::system(("rm -rf '" + work + "'").c_str());
    }

    std::string P(const std::string& relative) const { return *mount / relative; }
    // Once a request sent now is answered, the releases of files closed before were served.
    void Settle() const
    {
        struct statx sx;
        statx(AT_FDCWD, mount->Root().c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx);
    }

    // Takes what a power cut now would leave and lets the other systems' tools judge it: the
    // volume is consistent and each file of `expected` reads back with exactly that content.
    void ExpectSurvives(const std::vector<std::pair<std::string, std::string>>& expected, const char* moment)
    {
        const std::string copy = work + "/after-power-cut.img";
        ASSERT_TRUE(device->CopyDurable(copy));
        std::string manifest;
        for (const auto& [path, content] : expected)
            manifest += Sha256(content) + "  ./" + path + "\n";
        std::ofstream(work + "/manifest") << manifest;
        std::string output;
        if (std::string(GetParam().checkKind) == "exfat") {
            // A power cut leaves exFAT marked dirty, as it must; the checker is told so.
            EXPECT_EQ(Shell("fsck.exfat -n '" + copy + "'", output), 0) << moment << ":\n" << output;
            EXPECT_EQ(Shell("'" + tools + "/exfat-inspect' check '" + copy + "'", output), 0) << moment << ":\n" << output;
            ASSERT_EQ(Shell("'" + tools + "/exfat-inspect' manifest '" + copy + "'", output), 0) << output;
            for (const auto& [path, content] : expected)
                EXPECT_NE(output.find(Sha256(content) + "  ./" + path), std::string::npos)
                    << moment << ": " << path << " does not read back; manifest:\n" << output;
        } else {
            // So does FAT (its clean-shutdown bit off) while changes are not yet settled.
            const std::string crashed = std::string(GetParam().checkKind) == "fat" ? "--crashed " : "";
            EXPECT_EQ(Shell("'" + tools + "/check-volume' " + crashed + GetParam().checkKind + " '" + copy + "' '" +
                              work + "/manifest'",
                          output),
                      0)
                << moment << ":\n" << output;
        }
        unlink(copy.c_str());
    }

    std::string tools, work, image;
    std::unique_ptr<HeldFlushDevice> device;
    IVolume* volume = nullptr;
    std::unique_ptr<FuseMount> mount;
};

} // namespace

TEST_P(Durability, FsyncOfOpenFilesSurvivesAPowerCut)
{
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    const std::string first = Pattern(300000, 1);
    const std::string second = Pattern(70001, 2);
    const std::string old = Pattern(150000, 3);
    ASSERT_TRUE(WriteAll(P("d/shrunk.bin"), old));

    Fd kept(open(P("d/kept.bin").c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(write(kept.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(write(kept.get(), second.data(), second.size()), static_cast<ssize_t>(second.size()));
    ASSERT_EQ(fsync(kept.get()), 0);

    // Shrunk and changed in place: the smaller size is what survives.
    Fd shrunk(open(P("d/shrunk.bin").c_str(), O_RDWR));
    ASSERT_TRUE(shrunk.ok());
    std::string changed = old.substr(0, 5000);
    changed.replace(100, 3, "NEW");
    ASSERT_EQ(ftruncate(shrunk.get(), 5000), 0);
    ASSERT_EQ(pwrite(shrunk.get(), "NEW", 3, 100), 3);
    ASSERT_EQ(fdatasync(shrunk.get()), 0);

    ExpectSurvives({{"d/kept.bin", first + second}, {"d/shrunk.bin", changed}}, "after fsync, files still open");
    Fd dir(open(P("d").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(fsync(dir.get()), 0);
    EXPECT_EQ(kept.Close(), 0);
    EXPECT_EQ(shrunk.Close(), 0);
}

TEST_P(Durability, CloseSurvivesAPowerCut)
{
    const std::string big = Pattern(200000, 4);
    ASSERT_TRUE(WriteAll(P("closed.bin"), big));
    // Rewritten shorter through O_TRUNC and appended to by a second open.
    ASSERT_TRUE(WriteAll(P("rewritten.txt"), Pattern(90000, 5)));
    ASSERT_TRUE(WriteAll(P("rewritten.txt"), "short\n"));
    ASSERT_TRUE(WriteAll(P("rewritten.txt"), "more\n", O_WRONLY | O_APPEND));
    // A second after the last close.
    Settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ExpectSurvives({{"closed.bin", big}, {"rewritten.txt", "short\nmore\n"}}, "a second after the closes");
}

// Closes answer without a device flush each; the background flush serves many of them at once,
// and everything they wrote is durable a second after the last.
TEST_P(Durability, BurstOfClosesCostsAHandfulOfFlushes)
{
    ASSERT_EQ(mkdir(P("burst").c_str(), 0755), 0);
    Settle();
    const long long before = device->Flushes();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "burst/f" + std::to_string(i);
        const std::string content = Pattern(100 + i % 300, static_cast<unsigned>(i));
        ASSERT_TRUE(WriteAll(P(name), content)) << name;
        if (i % 50 == 0)
            expected.emplace_back(name, content);
    }
    Settle();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long flushes = device->Flushes() - before;
    // One flush per half second of closes at most, never one per close.
    EXPECT_LE(flushes, 2 + static_cast<long long>(seconds * 2)) << "1000 closes in " << seconds << " s";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(device->Pending(), 0u) << "a second after the last close, writes are still in the device's cache";
    ExpectSurvives(expected, "a second after 1000 closes");
}

// Unmounting right after a close leaves nothing in the device's cache.
TEST_P(Durability, UnmountFlushesWhatClosesWrote)
{
    const std::string content = Pattern(12345, 6);
    ASSERT_TRUE(WriteAll(P("last.bin"), content));
    EXPECT_TRUE(mount->Unmount());
    mount.reset();
    EXPECT_EQ(device->Pending(), 0u) << "the unmount left writes in the device's cache";
    ExpectSurvives({{"last.bin", content}}, "after the unmount");
}

// What durability costs: one device flush for what an fsync makes durable, none when nothing
// changed; a close that wrote flushes nothing at once and is flushed within a second. Counted on
// the device, after the release of each close was served.
TEST_P(Durability, DeviceFlushesPerCloseAndFsync)
{
    ASSERT_TRUE(WriteAll(P("f.txt"), "first content\n"));
    Settle();
    // The background flush of that close is done a second later.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    struct Case {
        const char* what;
        int flushes;
    };
    auto count = [&](const Case& c, auto&& step) {
        const int before = device->Flushes();
        step();
        Settle();
        EXPECT_EQ(device->Flushes() - before, c.flushes) << c.what;
    };
    count({"open for writing and close, nothing written", 0}, [&] {
        Fd fd(open(P("f.txt").c_str(), O_WRONLY));
        EXPECT_TRUE(fd.ok());
    });
    {
        // Read at once: the close has returned, and its flush is half a second away.
        const long long before = device->Flushes();
        EXPECT_TRUE(WriteAll(P("f.txt"), "second\n", O_WRONLY | O_APPEND));
        EXPECT_EQ(device->Flushes() - before, 0) << "write and close: the close flushed the device";
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        Settle();
        EXPECT_EQ(device->Flushes() - before, 1) << "a second after that close";
    }
    count({"fsync of an unchanged file", 0}, [&] {
        Fd fd(open(P("f.txt").c_str(), O_RDONLY));
        EXPECT_EQ(fsync(fd.get()), 0);
    });
    Fd fd(open(P("f.txt").c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(write(fd.get(), "third\n", 6), 6);
    count({"fsync after a write", 1}, [&] { EXPECT_EQ(fsync(fd.get()), 0); });
    count({"close after that fsync", 0}, [&] { EXPECT_EQ(fd.Close(), 0); });
    EXPECT_EQ(device->Pending(), 0u) << "a close left writes in the device's cache";
    EXPECT_EQ(ReadAll(P("f.txt")), "first content\nsecond\nthird\n");
}

// The background flush lets the volume serve while the device flushes what closes wrote; an fsync
// that comes meanwhile relies on that flush, so it answers only once the flush has ended.
TEST_P(Durability, CallsGoOnWhileTheDeviceFlushes)
{
    ASSERT_TRUE(WriteAll(P("a.txt"), "first\n"));
    device->Hold();
    ASSERT_TRUE(device->WaitForHeldFlush(std::chrono::seconds(30))) << "the close's background flush never came";
    std::promise<bool> served;
    std::future<bool> done = served.get_future();
    // A file is made, written and closed, and both are looked at (an engine may flush the device
    // for changes of its own, which then wait; these need none).
    std::thread worker([&] {
        struct stat a {}, b {};
        served.set_value(WriteAll(P("b.txt"), "second\n") && stat(P("a.txt").c_str(), &a) == 0 && a.st_size == 6 &&
                         stat(P("b.txt").c_str(), &b) == 0 && b.st_size == 7);
    });
    // Only a hang would take this long: the calls wait for nothing but the volume.
    const bool servedMeanwhile = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    bool fsyncAfterRelease = false;
    int fsyncResult = -1;
    std::thread syncer([&] {
        Fd fd(open(P("a.txt").c_str(), O_WRONLY | O_APPEND));
        if (fd.ok() && write(fd.get(), "more\n", 5) == 5)
            fsyncResult = fsync(fd.get());
        fsyncAfterRelease = device->Released();
    });
    // Time for an fsync that does not wait to answer wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    device->Release();
    worker.join();
    syncer.join();
    EXPECT_TRUE(servedMeanwhile) << "a call waited for the device flush of the closes before it";
    EXPECT_TRUE(done.get()) << "the calls made while the device flushed went wrong";
    EXPECT_EQ(fsyncResult, 0);
    EXPECT_TRUE(fsyncAfterRelease) << "fsync answered before the device flush it relies on had ended";
    ExpectSurvives({{"a.txt", "first\nmore\n"}}, "after the fsync");
}

// FAT and exFAT mark themselves dirty on the device while they change: the mark is durable before
// the first change reaches the device, so that a power cut in the middle of changes is seen at the
// next mount; it goes once nothing was written for a couple of seconds, so that a device pulled
// out then is found clean; the next change puts it back first.
class DirtyMark : public Durability {};

TEST_P(DirtyMark, IsDurableBeforeChangesAndGoesOnceIdle)
{
    const std::string copy = work + "/now.img";
    // Whether a power cut now leaves the volume marked dirty.
    auto marked = [&] {
        EXPECT_TRUE(device->CopyDurable(copy));
        std::ifstream in(copy, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < 4096)
            return false;
        auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8); };
        if (std::string(GetParam().checkKind) == "exfat")
            return (u16(0x6A) & 2) != 0;
        // FAT32: entry 1 of the first FAT, its clean-shutdown bit (0x08000000).
        const size_t fat = static_cast<size_t>(u16(14)) * u16(11);
        return (static_cast<unsigned char>(bytes[fat + 7]) & 0x08) == 0;
    };
    EXPECT_FALSE(marked()) << "marked dirty before any change";
    ASSERT_TRUE(WriteAll(P("a.txt"), "one\n"));
    EXPECT_TRUE(marked()) << "a change reached the device before the mark did";
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    ASSERT_EQ(rename(P("a.txt").c_str(), P("d/b.txt").c_str()), 0);
    Settle();
    bool clean = false;
    for (int i = 0; i < 100 && !clean; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clean = !marked();
    }
    EXPECT_TRUE(clean) << "ten seconds after the last change the volume is still marked dirty";
    EXPECT_EQ(device->Pending(), 0u);
    std::string output;
    const std::string checker = std::string(GetParam().checkKind) == "fat" ? "fsck.fat -n -V '" : "fsck.exfat -n '";
    EXPECT_EQ(Shell(checker + copy + "'", output), 0) << output;
    ExpectSurvives({{"d/b.txt", "one\n"}}, "once the volume went idle");
    ASSERT_TRUE(WriteAll(P("c.txt"), "two\n"));
    EXPECT_TRUE(marked()) << "a change after the volume went idle reached the device before the mark did";
    unlink(copy.c_str());
}

INSTANTIATE_TEST_SUITE_P(Engines, Durability, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Engines, DirtyMark, ::testing::Values(kKinds[0], kKinds[1]),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });
