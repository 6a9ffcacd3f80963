// The NTFS engine's fatal-error hook, as the mount and check roads install it: the device is
// flushed, the notifier is started with the disk's BSD name, and the process ends with the
// assertion report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Common/Fatal.h"
#include "FatalHook.h"
#include "ImageFileDevice.h"
#include "IVolume.h"
#include "Notifier.h"

namespace {

// The name is what follows the last slash, less one leading "r": "/dev/rdisk2s1" gives "disk2s1",
// and "/dev/rrdisk1" keeps its second "r". A null path, an empty one and one that ends in a slash
// give an empty name.
TEST(FatalHook, BsdNameFromDevicePath)
{
    const struct {
        const char* path;
        const char* bsd;
    } cases[] = {
        {"/dev/rdisk2s1", "disk2s1"}, {"/dev/disk3s2", "disk3s2"}, {"rdisk4", "disk4"},
        {"/dev/rrdisk1", "rdisk1"},   {"/dev/loop0", "loop0"},      {"", ""},
        {nullptr, ""},                {"/tmp/x/", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bsd, NtfsBsdNameFromPath(c.path)) << (c.path ? c.path : "(null)");
}

// An image file that reports a raw disk path, so that the hook has a name to derive:
// "/dev/rdisk3s2" must reach the notifier as "disk3s2".
class NamedDevice : public ImageFileDevice {
public:
    using ImageFileDevice::ImageFileDevice;
    const char* GetBSDName() override { return "/dev/rdisk3s2"; }
};

class FatalHookDeath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/ntfs-fatal-test.XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        m_dir = dir;
        std::string image = m_dir + "/v.img";
        if (std::system(("truncate -s 8M " + image + " && mkntfs -q -F -f " + image + " >/dev/null 2>&1").c_str()))
            GTEST_SKIP() << "mkntfs is not available";
        m_device = std::make_unique<NamedDevice>(image);
        ASSERT_TRUE(m_device->Open());
        // The hook gets the open device before the engine starts on it, so it is in place while
        // the volume opens.
        InstallNtfsFatalHook(m_device.get());
        m_volume.reset(OpenNtfsVolume(m_device.get()));
        ASSERT_TRUE(m_volume);
        // A notifier that writes down how it was started.
        m_notifier = m_dir + "/notifier";
        // Writes the number of arguments and then each argument, all ended by "|". The rename at
        // the end makes the output appear complete or not at all to the polling test.
        std::ofstream(m_notifier) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$0.out.tmp\"\nmv \"$0.out.tmp\" \"$0.out\"\n";
        chmod(m_notifier.c_str(), 0755);
    }
    void TearDown() override
    {
        // The volume goes while its device still exists, and the hook is cleared before the device
        // is destroyed with the fixture. The notifier program is global too and would carry over
        // into the next test.
        m_volume.reset();
        InstallNtfsFatalHook(nullptr);
        platform::SetNotifierProgram(nullptr);
        std::system(("rm -rf " + m_dir).c_str());
    }
    // The notifier runs on its own and may finish after the process that started it. Polls 100
    // times at 50 ms, about five seconds, and returns an empty string if no output appears.
    std::string WaitForNotifierOutput()
    {
        for (int i = 0; i < 100; ++i) {
            std::ifstream f(m_notifier + ".out");
            if (f) {
                std::stringstream s;
                s << f.rdbuf();
                return s.str();
            }
            usleep(50000);
        }
        return "";
    }

    std::string m_dir, m_notifier;
    std::unique_ptr<NamedDevice> m_device;
    // Declared after the device, so it is destroyed first even where TearDown did not reset it.
    std::unique_ptr<IVolume> m_volume;
};

TEST_F(FatalHookDeath, StartsTheNotifierWithTheBsdNameAndEnds)
{
    platform::SetNotifierProgram(m_notifier.c_str());
    // The death test runs the call in a child process and matches the text on its standard error.
    // The parent lives on and can read the notifier's file.
    EXPECT_DEATH(NtfsFatal("1 == 2", "Engine.cpp", 42, "Broken"), "1 == 2");
    // Started with an argument vector: exactly one argument, the BSD name.
    EXPECT_EQ("1|disk3s2|", WaitForNotifierOutput());
}

TEST_F(FatalHookDeath, MissingNotifierStillEndsTheProcess)
{
    // A notifier that cannot be started must not keep the process from ending with its report.
    platform::SetNotifierProgram((m_dir + "/no-such-notifier").c_str());
    EXPECT_DEATH(NtfsFatal("broken invariant", "Engine.cpp", 7, "Broken"), "broken invariant");
}

}  // namespace
