// A file that Windows compressed: its compression units, read straight from the partition,
// must decompress to what ntfscat reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "Lznt1Support.h"

namespace {

namespace fs = std::filesystem;

struct Run {
    long long vcn, lcn, length; // lcn -1: a hole
};

// The volume is extracted once for the suite and the result kept in static members. A missing
// image or temporary directory skips the test, while an extraction that fails is a test failure.
class Lznt1WindowsVolume : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::path image = fs::path(TW_TEST_DATA) / "ntfs/ntfs-ramslack.raw.gz";
        if (!fs::exists(image)) {
            skipReason_ = "no test volume at " + image.string();
            return;
        }
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tw-lznt1-XXXXXX";
        if (!mkdtemp(pattern)) {
            skipReason_ = "no temporary directory";
            return;
        }
        work_ = pattern;
        std::string cmd = std::string("bash '") + TW_EXTRACT_SCRIPT + "' '" + image.string() + "' '" + work_.string() +
                          "' /1.txt";
        extracted_ = std::system(cmd.c_str()) == 0;
    }
    // work_ is empty when the setup stopped early, and then there is nothing to remove. The
    // error_code overload keeps a failed removal from throwing.
    static void TearDownTestSuite() {
        if (!work_.empty()) {
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }
    void SetUp() override {
        if (!skipReason_.empty())
            GTEST_SKIP() << skipReason_;
        ASSERT_TRUE(extracted_) << "extracting /1.txt with the ntfs-3g tools failed";
    }

    // A file that cannot be opened gives an empty result, which the caller notices by comparing
    // the size with the one in geometry.txt.
    static Bytes ReadFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    static inline std::string skipReason_;
    static inline fs::path work_;
    static inline bool extracted_ = false;
};

// Rebuilds the file unit by unit from the raw clusters. A unit with no stored cluster is a hole
// and reads as zeros, one with all 16 is stored plain, and one with fewer holds an LZNT1 stream.
TEST_F(Lznt1WindowsVolume, CompressedUnitsDecompressToTheFileContents) {
    std::ifstream geometry(work_ / "geometry.txt");
    long long clusterSize = 0, unitClusters = 0, dataSize = 0;
    geometry >> clusterSize >> unitClusters >> dataSize;
    ASSERT_GT(clusterSize, 0);
    ASSERT_EQ(unitClusters, 16);
    const Bytes expected = ReadFile(work_ / "expected.bin");
    ASSERT_EQ(static_cast<long long>(expected.size()), dataSize);

    // Cluster number of every VCN, -1 for holes.
    std::vector<long long> lcnOf;
    std::ifstream runs(work_ / "runs.txt");
    std::string vcnText, lcnText, lengthText;
    while (runs >> vcnText >> lcnText >> lengthText) {
        // Base 0 lets stoll take both decimal and 0x-prefixed numbers.
        long long vcn = std::stoll(vcnText, nullptr, 0), lcn = std::stoll(lcnText, nullptr, 0);
        long long length = std::stoll(lengthText, nullptr, 0);
        // Runs must follow each other without gap or overlap, since a VCN is used as the index
        // into lcnOf.
        ASSERT_EQ(vcn, static_cast<long long>(lcnOf.size()));
        for (long long k = 0; k < length; ++k)
            lcnOf.push_back(lcn < 0 ? -1 : lcn + k);
    }
    // The loops below step by whole units and would read past the end of lcnOf if the last one
    // were partial.
    ASSERT_EQ(lcnOf.size() % unitClusters, 0u);

    int fd = open((work_ / "part.raw").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes contents;
    int compressedUnits = 0;
    const size_t unitBytes = static_cast<size_t>(unitClusters * clusterSize);
    for (size_t first = 0; first < lcnOf.size(); first += unitClusters) {
        Bytes stored;
        // The stored clusters come first in a unit and the hole fills the rest, so the first hole
        // ends the data. With 4,096-byte clusters, five stored clusters give 20,480 bytes to
        // expand into 65,536.
        for (size_t k = first; k < first + unitClusters && lcnOf[k] >= 0; ++k) {
            Bytes cluster(clusterSize);
            ASSERT_EQ(pread(fd, cluster.data(), cluster.size(), lcnOf[k] * clusterSize), clusterSize);
            stored.insert(stored.end(), cluster.begin(), cluster.end());
        }
        if (stored.empty()) {
            contents.insert(contents.end(), unitBytes, 0);
        } else if (stored.size() == unitBytes) {
            contents.insert(contents.end(), stored.begin(), stored.end());
        } else {
            ++compressedUnits;
            // The input is whole clusters, so it can run on past the last chunk of the stream.
            DecompressResult d = DecompressInto(stored, unitBytes);
            ASSERT_EQ(d.status, ERROR_SUCCESS) << "unit at VCN " << first;
            EXPECT_EQ(d.finalSize, unitBytes);
            contents.insert(contents.end(), d.output.begin(), d.output.end());
        }
    }
    close(fd);
    // Without a compressed unit the test would pass and never call the decompressor.
    ASSERT_GE(compressedUnits, 1);
    // Must hold before the comparisons below, which read expected.size() bytes of contents and
    // then start from that offset.
    ASSERT_GE(contents.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), contents.begin()));
    // Windows compresses the whole unit: what lies past the end of the file is zeros.
    EXPECT_TRUE(std::all_of(contents.begin() + expected.size(), contents.end(), [](unsigned char c) { return c == 0; }));
}

} // namespace
