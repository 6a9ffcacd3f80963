// Extension records and the attribute list at record level: attributes placed
// in the base record, then in an extension record with room, then in a new
// one; the list written non-resident; removing the last attribute of the last
// extension record drops the list and gives its clusters back.
#include <cstdlib>
#include <string>
#include <vector>

#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "FaultDevice.h"
#include "Ntfs3g.h"
#include "Volume/NTFSVolume.h"
#include "WriteFixture.h"

namespace {
bool MakeFile(const std::string& image)
{
    // The steps are chained, so a failure in any of them, such as a mount that is not permitted,
    // returns false and the tests skip themselves. The file starts empty.
    std::string cmd = "d=$(mktemp -d) && ntfs-3g " + image + " $d && : > $d/streams && fusermount -u $d && " +
                      Ntfs3gEnded(image) + " && rmdir $d";
    return std::system(cmd.c_str()) == 0;
}

// A resident named $DATA with `bytes` bytes of value.
CAttribute* NamedStream(int index, int bytes)
{
    // Index 5 gives "s05". The removal loops build the same names by hand, so the two must stay in
    // step.
    unsigned short name[4] = {'s', static_cast<unsigned short>('0' + index / 10),
                              static_cast<unsigned short>('0' + index % 10), 0};
    auto* a = new CAttribute(kResidentHeaderSize + bytes, 1, name);  // the name makes room for itself
    uint8_t* p = a->GetBytes();
    PutLe32(p, AttributeData);
    PutLe32(p + 0x10, static_cast<uint32_t>(bytes));
    // Three name units take six bytes, rounded up to eight, and the value starts right after them.
    // The length at 0x10 and this offset at 0x14 are fields of the resident attribute header on
    // disk.
    PutLe16(p + 0x14, kResidentHeaderSize + 8);
    // Each stream repeats its own letter, so stream 5 is all 'f' and a mix-up between streams
    // shows in the bytes read back.
    for (int i = 0; i < bytes; ++i)
        p[kResidentHeaderSize + 8 + i] = static_cast<uint8_t>('a' + index);
    return a;
}

long long RecordOf(IVolume* v, const char* name)
{
    std::vector<unsigned short> path{kEnginePathSeparator};
    // Each char becomes one unit, so the name must be plain ASCII.
    for (const char* c = name; *c; ++c)
        path.push_back(static_cast<unsigned short>(*c));
    path.push_back(0);
    _FIND_FILE_DATA fd{};
    void* find = v->FindFirstFile(path.data(), &fd);
    if (!find)
        return -1;
    v->CloseFindHandle(find);
    // The low 48 bits of an NTFS file reference are the record number and the top 16 its sequence
    // number: 0x0001000000000040 gives record 64.
    return static_cast<long long>(fd.FileId & 0xFFFFFFFFFFFFull);
}

std::string Output(const std::string& cmd)
{
    // Collects standard output only, unless the command redirects its errors as well. The exit
    // status is dropped, and a command that cannot be started gives an empty string.
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}
} // namespace

TEST_F(WriteVolumeTest, AttributesFillTheBaseRecordThenExtensionRecordsAndTheListComesAndGoes)
{
    ASSERT_TRUE(Make(8));
    if (!MakeFile(m_image))
        GTEST_SKIP() << "ntfs-3g cannot mount here";
    CNTFSVolume* v = Mount();
    ASSERT_NE(v, nullptr);
    long long number = RecordOf(m_volume, "streams");
    ASSERT_GT(number, 0);
    // Read before any stream goes in, as the end of the test expects exactly this count again.
    const unsigned long long usedBefore = v->GetUsedClusterCount();
    CFullFileRecord* rec = nullptr;
    ASSERT_EQ(0u, v->ReferenceFileRecord(number, &rec));
    rec->WriteLock();
    // 300-byte streams: one fills what the base record has left, two fit an extension record.
    std::vector<int> extensionCounts;
    for (int i = 0; i < 8; ++i) {
        CAttribute* stream = NamedStream(i, 300);
        CAttribute* placed = stream;
        ASSERT_EQ(0u, rec->InsertAttribute(&placed, 0)) << i;
        // The record holds an attribute object of its own and points placed at it. The one passed
        // in still belongs to the test, which deletes it.
        ASSERT_NE(placed, stream);
        EXPECT_EQ(placed->GetNameSize(), 3);
        delete stream;
        extensionCounts.push_back(rec->GetExtensionRecordCount());
    }
    // Records are taken only when the ones there are full.
    EXPECT_EQ(extensionCounts, (std::vector<int>{0, 1, 1, 2, 2, 3, 3, 4}));
    CAttribute* list = rec->GetAttribute(AttributeAttributeList, nullptr, 0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->IsResident());
    EXPECT_EQ(list->GetParent(), static_cast<CFileRecord*>(rec));
    EXPECT_TRUE(v->UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr));
    rec->WriteUnlock();
    rec->Dereference();
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    std::string info = Output("ntfsinfo -F /streams -v " + m_image + " 2>&1");
    EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
    // Stream 5 is the one that opened the third extension record, so ntfscat gets its bytes only
    // by following the list out of the base record.
    EXPECT_EQ(Output("ntfscat -q -n s05 " + m_image + " /streams"), std::string(300, 'a' + 5));

    // Removing every stream again: the extension records go, and the list with the last one.
    v = Mount();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(0u, v->ReferenceFileRecord(number, &rec));
    rec->WriteLock();
    // The volume was mounted anew, so this count comes from the list on disk and not from objects
    // left by the inserts.
    EXPECT_EQ(rec->GetExtensionRecordCount(), 4);
    for (int i = 0; i < 8; ++i) {
        unsigned short name[4] = {'s', static_cast<unsigned short>('0' + i / 10),
                                  static_cast<unsigned short>('0' + i % 10), 0};
        CAttribute* a = rec->GetAttribute(AttributeData, name, 3, 0);
        ASSERT_NE(a, nullptr) << i;
        EXPECT_EQ(0u, rec->RemoveAttribute(a)) << i;
    }
    EXPECT_EQ(rec->GetExtensionRecordCount(), 0);
    EXPECT_FALSE(rec->HasAttributeList());
    EXPECT_EQ(rec->GetAttribute(AttributeAttributeList, nullptr, 0, 0), nullptr);
    EXPECT_TRUE(v->UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr));
    rec->WriteUnlock();
    rec->Dereference();
    // The list's clusters are free again once the record no longer names them.
    EXPECT_EQ(v->GetUsedClusterCount(), usedBefore);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    info = Output("ntfsinfo -F /streams -v " + m_image + " 2>&1");
    EXPECT_EQ(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
}

namespace {
// Streams go in one by one, each written out; then half of them go again.
void StreamWorkload(IVolume* adapter, long long number)
{
    // The cast is unchecked: the adapter must really be a CNTFSVolumeWapper, as the engine's
    // record calls are not reached through IVolume here.
    CNTFSVolume* v = static_cast<CNTFSVolumeWapper*>(adapter)->GetVolume();
    CFullFileRecord* rec = nullptr;
    if (v->ReferenceFileRecord(number, &rec) == 0) {
        rec->WriteLock();
        for (int i = 0; i < 6; ++i) {
            CAttribute* stream = NamedStream(i, 300);
            CAttribute* placed = stream;
            unsigned int err = rec->InsertAttribute(&placed, 0);
            delete stream;
            // Writing after each insert makes every step a change of its own, so a failing write
            // can fall between any two of them. On failure the record goes back to its original
            // state and no more streams are added.
            if (err || !v->UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr)) {
                rec->RestoreOriginalRecord();
                break;
            }
        }
        // Removes s00, s02 and s04 and leaves the odd ones. It also runs after a failed insert,
        // and stops at the first stream that is not there.
        for (int i = 0; i < 6; i += 2) {
            unsigned short name[4] = {'s', '0', static_cast<unsigned short>('0' + i), 0};
            CAttribute* a = rec->GetAttribute(AttributeData, name, 3, 0);
            if (!a || rec->RemoveAttribute(a) != 0 ||
                !v->UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr)) {
                rec->RestoreOriginalRecord();
                break;
            }
        }
        rec->WriteUnlock();
        rec->Dereference();
    }
    // Reached on every path, even when the record could not be referenced, so the writes of the
    // unmount belong to the workload too.
    adapter->Umount();
}
} // namespace

TEST_F(WriteVolumeTest, EveryWriteOfAListChangeFailingOrLostLeavesAVolumeThatChecksClean)
{
    ASSERT_TRUE(Make(4));
    if (!MakeFile(m_image))
        GTEST_SKIP() << "ntfs-3g cannot mount here";
    long long number = -1, writes = 0;
    {
        // The device is declared before the volume and outlives it; the volume is deleted by hand
        // while the device is still there.
        ImageDevice counting(m_image, 512, true);
        ASSERT_TRUE(counting.Open());
        IVolume* v = OpenNtfsVolume(&counting);
        ASSERT_NE(v, nullptr);
        number = RecordOf(v, "streams");
        ASSERT_GT(number, 0);
        delete v;
    }
    // Copied once the volume that looked up the number is gone, so the number holds for every run
    // that starts from this image.
    const std::string pristine = m_dir + "/pristine.img";
    ASSERT_EQ(std::system(("cp " + m_image + " " + pristine).c_str()), 0);
    {
        ImageDevice counting(m_image, 512, true);
        ASSERT_TRUE(counting.Open());
        IVolume* v = OpenNtfsVolume(&counting);
        ASSERT_NE(v, nullptr);
        StreamWorkload(v, number);
        delete v;
        // Read after the delete, so that writes made while unmounting and closing are counted and
        // get their turn to fail.
        writes = counting.writes;
    }
    // StreamWorkload reports no errors, so this is the guard against a workload that stopped early
    // and left hardly any writes to cut.
    ASSERT_GT(writes, 10);
    EXPECT_EQ(OracleProblems(), "");
    EveryWriteCut(pristine, writes, [number](IVolume* v) { StreamWorkload(v, number); });
}
