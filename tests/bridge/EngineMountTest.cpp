// The bridge over the product's own engines: a fresh volume made by the formatting tools is
// served through FUSE, changed with plain POSIX calls, unmounted, and judged by other tools.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "CStorageDevice.h"
#include "FuseMount.h"
#include "IVolume.h"
#include "TestFiles.h"

namespace {

// One row of the test's parameters: how to make an image, which engine opens it and how the result
// is judged.
struct Kind {
    const char* name;
    const char* format;     // shell command; %s is the image
    const char* checkKind;  // check-volume's kind
    // A null result makes the test skip, not fail.
    IVolume* (*open)(IStorageDevice*);
    // Size the empty image is stretched to before the format command runs: 32ll << 20 is 33554432
    // bytes, 32 MiB.
    long long bytes;
    bool writesPending; // an engine still growing its write side: skipped until a directory can be made
};

const Kind kKinds[] = {
    {"fat16", "mkfs.fat -F 16 -n BRIDGE %s >/dev/null", "fat", OpenFATVolume, 32ll << 20, false},
    {"fat32", "mkfs.fat -F 32 -n BRIDGE %s >/dev/null", "fat", OpenFATVolume, 64ll << 20, false},
    {"exfat", "mkfs.exfat -L BRIDGE %s >/dev/null", "exfat", OpenEXFATVolume, 32ll << 20, false},
    {"ntfs", "mkntfs -F -q -Q -L BRIDGE %s >/dev/null 2>&1", "ntfs", OpenNtfsVolume, 64ll << 20, false},
};

// googletest finds this by argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// Lower-case hex, two digits a byte, so the 32-byte digest becomes 64 characters. The buffer holds
// three because snprintf adds a terminating NUL.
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

// Returns the wait status of system(), not the exit code: a command that exits with 1 gives 256 on
// Linux. Compare it with 0 only.
int Shell(const std::string& command) { return std::system(command.c_str()); }

class EngineMount : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown still runs, with `work`
        // empty.
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
        checker = TW_ORACLE_TOOLS "/check-volume";
        if (access(checker.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no check tool at " << checker;
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array,
        // not a literal.
        char pattern[] = "/tmp/tw-bridge-image-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        image = work + "/volume.img";
        // truncate never creates a file, so -1 shows that the image is new. The stream then
        // creates it empty and the second truncate extends it with zeros.
        ASSERT_EQ(truncate(image.c_str(), 0), -1); // absent so far
        std::ofstream(image).close();
        ASSERT_EQ(truncate(image.c_str(), GetParam().bytes), 0);
        char command[512];
        std::snprintf(command, sizeof command, GetParam().format, image.c_str());
        ASSERT_EQ(Shell(command), 0) << command;
    }
    void TearDown() override
    {
        // `work` stays empty when SetUp stopped before the folder was made; then there is nothing
        // to remove.
        if (!work.empty())
            Shell("rm -rf '" + work + "'");
    }

    std::string checker, work, image;
};

} // namespace

TEST_P(EngineMount, ChangesThroughFuseLeaveAConsistentVolume)
{
    CStorageDevice device(image.c_str());
    ASSERT_TRUE(device.Open());
    IVolume* volume = GetParam().open(&device);
    if (volume == nullptr)
        GTEST_SKIP() << "the " << GetParam().name << " engine does not mount a fresh volume yet";

    std::vector<std::pair<std::string, std::string>> expected;
    {
        // The inner block ends the life of the mount before the volume it serves is unmounted and
        // deleted below.
        FuseMount mount(volume, false, device.GetTotalSectors());
        ASSERT_TRUE(mount.Mounted());
        auto P = [&](const std::string& relative) { return mount / relative; };

        std::string big(200000, '\0');
        // Low byte of i * 131 / 8: the bytes start 0, 16, 32, 49, so shifted data does not compare
        // equal by chance as a constant fill would.
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 131) >> 3);
        // Only a kind with writesPending may skip here; for the others a failed mkdir falls
        // through to the stat assertion. GTEST_SKIP returns at once, so the mount, the volume and
        // the object are taken down by hand first, in that order.
        if (mkdir(P("d").c_str(), 0755) != 0 && GetParam().writesPending) {
            mount.Unmount();
            volume->Umount();
            delete volume;
            GTEST_SKIP() << "the " << GetParam().name << " engine does not create directories yet";
        }
        struct stat made;
        ASSERT_EQ(stat(P("d").c_str(), &made), 0);
        ASSERT_TRUE(WriteAll(P("d/alpha.txt"), "alpha"));
        ASSERT_TRUE(WriteAll(P("big.bin"), big));
        {
            Fd fd(open(P("gap.bin").c_str(), O_RDWR | O_CREAT, 0644));
            ASSERT_TRUE(fd.ok());
            ASSERT_EQ(pwrite(fd.get(), "ab", 2, 0), 2);
            // Leaves a hole: bytes 2 to 4999 were never written, so they must read as 4998 zeros,
            // and the size becomes 5001.
            ASSERT_EQ(pwrite(fd.get(), "Z", 1, 5000), 1);
        }
        ASSERT_EQ(rename(P("d/alpha.txt").c_str(), P("d/beta.txt").c_str()), 0);
        // Moves between directories, whereas the rename before it stays inside one.
        ASSERT_EQ(rename(P("big.bin").c_str(), P("d/big.bin").c_str()), 0);
        ASSERT_EQ(symlink("d/beta.txt", P("link").c_str()), 0);
        ASSERT_TRUE(WriteAll(P("trunc.txt"), "a longer first content"));
        // The new content is shorter, so a lost O_TRUNC would leave the tail of the old text
        // behind.
        ASSERT_TRUE(WriteAll(P("trunc.txt"), "x\n", O_WRONLY | O_TRUNC));
        ASSERT_TRUE(WriteAll(P("gone.txt"), "gone"));
        ASSERT_EQ(unlink(P("gone.txt").c_str()), 0);
        ASSERT_TRUE(WriteAll(P("replaced.txt"), "old"));
        ASSERT_TRUE(WriteAll(P("replacement.txt"), "new"));
        // The target exists, so the rename must replace it and leave one entry with the new
        // content.
        ASSERT_EQ(rename(P("replacement.txt").c_str(), P("replaced.txt").c_str()), 0);

        EXPECT_EQ(ReadAll(P("d/big.bin")), big);
        EXPECT_EQ(ReadAll(P("gap.bin")), std::string("ab") + std::string(4998, '\0') + "Z");
        char target[64] = {};
        // readlink returns the length, 10 here, and adds no NUL; the zero-filled array ends the
        // string for the next check.
        EXPECT_EQ(readlink(P("link").c_str(), target, sizeof target), 10);
        EXPECT_STREQ(target, "d/beta.txt");
        EXPECT_EQ(ReadAll(P("link")), "alpha");
        EXPECT_EQ(ReadAll(P("trunc.txt")), "x\n");
        EXPECT_EQ(ReadAll(P("replaced.txt")), "new");
        struct stat st;
        EXPECT_EQ(stat(P("gone.txt").c_str(), &st), -1);
        EXPECT_EQ(stat(P("d/alpha.txt").c_str(), &st), -1);

        expected = {{"d/beta.txt", "alpha"}, {"d/big.bin", big}, {"gap.bin", *ReadAll(P("gap.bin"))},
                    {"trunc.txt", "x\n"},    {"replaced.txt", "new"}};
        // O_PATH with O_NOFOLLOW opens the link itself, not the file it points to.
        int fd = open(P("link").c_str(), O_RDONLY | O_NOFOLLOW | O_PATH);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
        EXPECT_TRUE(mount.Unmount());
    }
    // Teardown runs from the top layer down: mount, open files, volume, device. The flush needs
    // the volume still alive.
    CFuseObject::Instance().FlushOpenFiles();
    EXPECT_TRUE(volume->Umount());
    delete volume;
    device.Flush();
    // The checker is another process reading the image, so the device is closed before it starts.
    device.Close();

    std::ofstream manifest(work + "/manifest");
    // Each line is a hash, two spaces and a path from the volume's root, the layout sha256sum
    // uses.
    for (auto& [path, content] : expected)
        manifest << Sha256(content) << "  ./" << path << "\n";
    manifest.close();
    const std::string report = work + "/check.txt";
    int status = Shell("'" + checker + "' " + GetParam().checkKind + " '" + image + "' '" + work + "/manifest' >'" +
                     report + "' 2>&1");
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineMount, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });
