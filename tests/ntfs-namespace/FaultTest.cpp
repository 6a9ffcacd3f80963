// A device that fails one write: at every write of a create, a delete and a create that splits
// directory blocks, the failed operation leaves the old or the new tree, readable and
// consistent, and every other name where it was.
#include "FaultDevice.h"
#include "NamespaceFixture.h"

#include <set>

namespace {
std::string Name(int i) { return "/d/a rather long file name number " + std::to_string(i) + ".txt"; }
} // namespace

class NamespaceFault : public NamespaceTest {
protected:
    std::set<std::string> Names()
    {
        std::set<std::string> out;
        for (const std::string& name : OracleNames("/d"))
            out.insert("/d/" + name);
        return out;
    }
};

TEST_F(NamespaceFault, EveryFailedWriteLeavesTheOldOrTheNewTree)
{
    // A directory of a few blocks; then the first further name whose create splits a block.
    const int files = 150;
    auto fill = [&](int extra) {
        ASSERT_TRUE(Make(32));
        FaultDevice* dev = MountFaulty();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(Mkdir("/d"));
        for (int i = 0; i < files; ++i)
            ASSERT_TRUE(Create(Name(i))) << i << " " << LastError();
        for (int i = 1001; i < 1001 + extra; ++i)
            ASSERT_TRUE(Create(Name(i)));
    };
    int split = 0;
    fill(0);
    for (int i = 1001; i < 1100 && !split; ++i) {
        auto* dev = static_cast<FaultDevice*>(m_device.get());
        dev->Arm(FaultDevice::Fault::None);
        ASSERT_TRUE(Create(Name(i)));
        // A split writes both halves, the FILE record of the directory and the new file's record.
        if (dev->Seen() >= 5)
            split = i;
    }
    Unmount();
    ASSERT_NE(split, 0) << "no create split a block";
    fill(split - 1001);
    Unmount();
    const std::string base = m_dir + "/base.img";
    ASSERT_EQ(std::system(("cp --sparse=always " + m_image + " " + base).c_str()), 0);
    std::set<std::string> before = Names();
    ASSERT_EQ(before.size(), static_cast<size_t>(files + split - 1001));

    struct Op {
        const char* what;
        std::string name;
        bool create;
    } ops[] = {{"create", Name(2000), true}, {"delete", Name(7), false}, {"create with a split", Name(split), true}};
    for (const Op& op : ops) {
        ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + m_image).c_str()), 0);
        FaultDevice* dev = MountFaulty();
        ASSERT_NE(dev, nullptr);
        dev->Arm(FaultDevice::Fault::None);
        ASSERT_TRUE(op.create ? Create(op.name) : Unlink(op.name)) << op.what;
        const int writes = dev->Seen();
        Unmount();
        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE(std::string(op.what) + ", write " + std::to_string(k) + " of " + std::to_string(writes));
            ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + m_image).c_str()), 0);
            dev = MountFaulty();
            ASSERT_NE(dev, nullptr);
            dev->Arm(FaultDevice::Fault::Fail, k, true);
            bool done = op.create ? Create(op.name) : Unlink(op.name);
            Unmount();
            // Every index and record readable, and the clusters accounted; the whole oracle
            // check once per operation.
            std::string quick = Shell("ntfsls -R -a -l -p / " + m_image + " 2>&1 >/dev/null; ntfsresize -i -f -P " +
                                      m_image + " >/dev/null 2>&1 || echo ntfsresize failed");
            EXPECT_EQ(quick, "");
            if (k == writes) {
                EXPECT_EQ(OracleProblems(), "");
            }
            std::set<std::string> after = Names();
            std::set<std::string> expected = before;
            if (op.create)
                expected.insert(op.name);
            else
                expected.erase(op.name);
            // The old tree or the new one, and the call tells which.
            EXPECT_TRUE((after == before && !done) || (after == expected && done))
                << after.size() << " names, done " << done;
        }
    }
}
