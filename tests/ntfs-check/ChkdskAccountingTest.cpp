// Check disk on volumes that are already consistent marks nothing that no record holds:
// ntfsresize's cluster accounting stays clean on mkntfs volumes whose size is a whole number of
// clusters and on ones whose size is not, and on a volume Windows made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ImageDevice.h"
#include "NTFSVolumeWapper.h"

namespace {
std::string Shell(const std::string& cmd)
{
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        pclose(p);
    }
    return text;
}

// The lines of ntfsresize's accounting that report a mismatch; empty when it is clean.
std::string AccountingProblems(const std::string& image)
{
    std::string out = Shell("ntfsresize -i -f --no-progress-bar " + image + " 2>&1");
    std::string bad;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.find("accounting failed") != std::string::npos || line.find("inconsistent") != std::string::npos ||
            line.find("ERROR") != std::string::npos)
            bad += line + "\n";
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return bad;
}

// The Windows-made volume in the project's test data; empty when it is missing.
std::string WindowsVolume()
{
    std::string path = std::string(TW_TEST_DATA) + "/ntfs/ntfs_index.raw.gz";
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return path;
    }
    return "";
}
} // namespace

class ChkdskAccountingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v mkntfs >/dev/null && command -v ntfsresize >/dev/null") != 0)
            GTEST_SKIP() << "ntfs-3g tools are not installed";
        char dir[] = "/tmp/ntfs-chkdsk-accounting.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        if (!m_dir.empty())
            std::system(("rm -rf " + m_dir).c_str());
    }
    // Mounts the image, runs check disk as the check form does, unmounts.
    void CheckDisk(const std::string& image)
    {
        ImageDevice device(image, 512, true);
        ASSERT_TRUE(device.Open());
        std::unique_ptr<IVolume> volume(OpenNtfsVolume(&device));
        ASSERT_TRUE(volume);
        EXPECT_EQ(volume->CheckDisk(), 0);
        EXPECT_TRUE(volume->Umount());
    }
    std::string m_dir;
};

TEST_F(ChkdskAccountingTest, AConsistentVolumeStaysConsistent)
{
    struct Row {
        long long bytes;
        int cluster;
    } rows[] = {
        {48LL << 20, 4096},          // a whole number of clusters
        {(48LL << 20) + 5 * 512, 4096}, // not: the last cluster is cut short
        {(48LL << 20) - 512, 4096},
        {16LL << 20, 512},
        {(64LL << 20) + 3 * 512, 2048},
        {256LL << 20, 65536},
        {(256LL << 20) + 7 * 512, 65536},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.bytes) + " bytes, " + std::to_string(row.cluster) + "-byte clusters");
        const std::string image = m_dir + "/v.img";
        std::remove(image.c_str());
        ASSERT_EQ(std::system(("truncate -s " + std::to_string(row.bytes) + " " + image + " && mkntfs -q -F -f -c " +
                               std::to_string(row.cluster) + " " + image + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        ASSERT_EQ(AccountingProblems(image), "") << "mkntfs made an inconsistent volume";
        CheckDisk(image);
        EXPECT_EQ(AccountingProblems(image), "");
    }
}

TEST_F(ChkdskAccountingTest, AWindowsVolumeStaysConsistent)
{
    const std::string archive = WindowsVolume();
    if (archive.empty())
        GTEST_SKIP() << "the Windows-made volume ntfs_index is not in the test data";
    // A disk image: the NTFS partition starts at sector 128.
    const std::string image = m_dir + "/windows.img";
    ASSERT_EQ(std::system(("zcat " + archive + " | dd of=" + image + " bs=512 skip=128 status=none").c_str()), 0);
    ASSERT_EQ(AccountingProblems(image), "");
    CheckDisk(image);
    EXPECT_EQ(AccountingProblems(image), "");
}
