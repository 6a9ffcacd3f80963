/*
 * Gives each test a temporary directory holding one image, formats that image, opens it through
 * the engine, and has ntfsfix and ntfsresize judge the result. The order is Make, Mount, the
 * test's own writes, Unmount, then OracleProblems, because the tools read the image file and know
 * nothing of what the engine still holds. Mount and Unmount share m_device and m_volume.
 * EveryWriteCut uses neither: it opens its own devices on copies of an image.
 */
#pragma once
// A fresh mkntfs image per test, mounted writable through the engine, and the
// oracle checks run on it after unmount.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "FaultDevice.h"
#include "IVolume.h"
#include "ImageDevice.h"
#include "NTFSVolumeWapper.h"

class WriteVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v mkntfs >/dev/null && command -v ntfsresize >/dev/null") != 0)
            GTEST_SKIP() << "ntfs-3g tools are not installed";
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/ntfs-write-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_image = m_dir + "/volume.img";
    }
    void TearDown() override
    {
        Unmount();
        // TearDown also runs after SetUp has skipped, and m_dir is still empty then.
        if (!m_dir.empty())
            std::system(("rm -rf " + m_dir).c_str());
    }
    // Returns false if either command fails. The sector size is kept for Mount, which must open
    // the device with the one the image was formatted with. Make(8, 4096) gives 8 MiB in 2048
    // clusters.
    bool Make(int sizeMb, int cluster = 4096, int sector = 512, const char* extra = "")
    {
        std::string cmd = "truncate -s " + std::to_string(sizeMb) + "M " + m_image + " && mkntfs -q -F -f -c " +
                          std::to_string(cluster) + " -s " + std::to_string(sector) + " " + extra + " " + m_image +
                          " >/dev/null 2>&1";
        m_sector = sector;
        return std::system(cmd.c_str()) == 0;
    }
    // Null if the device or the volume does not open. The fixture keeps the wrapper that the
    // result comes from, and Unmount deletes it, so do not use the result after that.
    CNTFSVolume* Mount()
    {
        m_device = std::make_unique<ImageDevice>(m_image, m_sector, true);
        if (!m_device->Open())
            return nullptr;
        m_volume = OpenNtfsVolume(m_device.get());
        if (!m_volume)
            return nullptr;
        return static_cast<CNTFSVolumeWapper*>(m_volume)->GetVolume();
    }
    // True when nothing is mounted, so TearDown can call it again after a test has. The volume was
    // opened on a bare pointer to the device, so it is deleted before the device is.
    bool Unmount()
    {
        bool ok = true;
        if (m_volume) {
            ok = m_volume->Umount() != 0;
            delete m_volume;
            m_volume = nullptr;
        }
        m_device.reset();
        return ok;
    }
    // ntfsfix -n and ntfsresize's cluster accounting; the output on failure.
    std::string OracleProblems()
    {
        std::string out = m_dir + "/oracle.txt";
        std::string cmd = "(ntfsfix -n " + m_image + " && ntfsresize -i -f -P " + m_image + ") >" + out +
                          " 2>&1; echo rc=$? >>" + out;
        std::system(cmd.c_str());
        std::string text;
        if (FILE* f = std::fopen(out.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            std::fclose(f);
        }
        bool bad = text.find("rc=0") == std::string::npos;
        // A complaint counts even if the tools exit with 0. "rror" matches both "Error" and
        // "error"; "ERROR" needs its own entry.
        for (const char* word : {"accounting", "corrupt", "inconsistent", "ERROR", "rror"})
            if (text.find(word) != std::string::npos)
                bad = true;
        return bad ? text : std::string();
    }

    // Runs `workload` on copies of the volume image `pristine`, once for each of the `writes` writes it
    // makes: from that write on every write fails, then, on fresh copies, every write is lost. Each
    // volume left behind must mount again and pass ntfsfix -n.
    void EveryWriteCut(const std::string& pristine, long long writes, const std::function<void(IVolume*)>& workload)
    {
        for (bool lost : {false, true}) {
            for (long long n = 1; n <= writes; ++n) {
                SCOPED_TRACE((lost ? "lost from write " : "failed from write ") + std::to_string(n));
                const std::string image = m_dir + "/cut-" + std::to_string(n) + ".img";
                // Each cut starts from a fresh copy, as the run before has changed its own. A
                // failed ASSERT leaves only this helper, not the test that called it.
                ASSERT_EQ(std::system(("cp --sparse=always " + pristine + " " + image).c_str()), 0);
                {
                    FaultDevice device(image, lost ? FaultDevice::Fault::Drop : FaultDevice::Fault::Fail, n);
                    ASSERT_TRUE(device.Open());
                    IVolume* v = OpenNtfsVolume(&device);
                    ASSERT_NE(v, nullptr);
                    workload(v);
                    delete v;
                }
                ImageDevice again(image, 512, false);
                ASSERT_TRUE(again.Open());
                IVolume* v = OpenNtfsVolume(&again);
                EXPECT_NE(v, nullptr);
                delete v;
            }
            // One pass of the oracle over every image left behind.
            const std::string refused = m_dir + "/refused.txt";
            // With no writes nothing matches, the pattern reaches ntfsfix unexpanded, and its
            // refusal fails the test.
            std::system(("for f in " + m_dir + "/cut-*.img; do ntfsfix -n $f >/dev/null 2>&1 || echo $f; done >" +
                         refused + "; rm -f " + m_dir + "/cut-*.img").c_str());
            std::string text;
            if (FILE* f = std::fopen(refused.c_str(), "r")) {
                char buf[4096];
                size_t got;
                while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
                    text.append(buf, got);
                std::fclose(f);
            }
            EXPECT_EQ(text, "");
        }
    }

    std::string m_dir, m_image;
    int m_sector = 512;
    std::unique_ptr<ImageDevice> m_device;
    IVolume* m_volume = nullptr;
};
