#pragma once
// A fresh mkntfs image per test, mounted writable through the engine, and the
// oracle checks run on it after unmount.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "IVolume.h"
#include "ImageDevice.h"
#include "NTFSVolumeWapper.h"

class WriteVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v mkntfs >/dev/null && command -v ntfsresize >/dev/null") != 0)
            GTEST_SKIP() << "ntfs-3g tools are not installed";
        char dir[] = "/tmp/ntfs-write-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_image = m_dir + "/volume.img";
    }
    void TearDown() override
    {
        Unmount();
        if (!m_dir.empty())
            std::system(("rm -rf " + m_dir).c_str());
    }
    bool Make(int sizeMb, int cluster = 4096, int sector = 512, const char* extra = "")
    {
        std::string cmd = "truncate -s " + std::to_string(sizeMb) + "M " + m_image + " && mkntfs -q -F -f -c " +
                          std::to_string(cluster) + " -s " + std::to_string(sector) + " " + extra + " " + m_image +
                          " >/dev/null 2>&1";
        m_sector = sector;
        return std::system(cmd.c_str()) == 0;
    }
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
        for (const char* word : {"accounting", "corrupt", "inconsistent", "ERROR", "rror"})
            if (text.find(word) != std::string::npos)
                bad = true;
        return bad ? text : std::string();
    }

    std::string m_dir, m_image;
    int m_sector = 512;
    std::unique_ptr<ImageDevice> m_device;
    IVolume* m_volume = nullptr;
};
