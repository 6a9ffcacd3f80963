// A crash in the middle of work: the device stops taking writes at the N-th one, for every N
// that later work makes. Whatever was fsync'ed before the stop is still there, no name is on
// the volume twice, and the other systems' checkers find nothing but lost space.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "ExFatTestSupport.h"
#include "FaultDevice.h"
#include "VolumeTypes.h"

namespace {
constexpr int kFiles = 8;

std::string FileName(int i) { return "/d/g" + std::to_string(i); }

// Lines of `exfat-inspect check` that are anything but lost space: clusters marked in use that
// nothing owns, or a FAT chain longer than its file needs.
std::vector<std::string> NotLostSpace(const std::string& output)
{
    std::vector<std::string> bad;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("volume:", 0) == 0 || line.find(" problems") != std::string::npos ||
            line.find("(leak)") != std::string::npos || line.find("VolumeDirty") != std::string::npos)
            continue;
        unsigned have = 0, need = 0;
        const size_t at = line.find("FAT chain has ");
        if (at != std::string::npos &&
            sscanf(line.c_str() + at, "FAT chain has %u clusters, DataLength %*u needs %u", &have, &need) == 2 &&
            have > need)
            continue;
        if (!line.empty()) bad.push_back(line);
    }
    return bad;
}

// One step of the work: a file, what it holds once the step is fsync'ed, and how many writes the
// device had seen by then.
struct Step {
    int file;
    std::vector<uint8_t> content;
    long long writesDone;
};

class ExFatCrash : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTool("mkfs.exfat")) GTEST_SKIP() << "exfatprogs not installed";
        image = dir.File("c.img");
        // 4 KiB clusters and 512-byte sectors: the sixth three-entry set of a folder starts 32
        // bytes before a sector's end.
        ASSERT_TRUE(MakeExfatImage(image, 8ull << 20, "4k"));
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        auto d = EnginePath("/d");
        ASSERT_TRUE(m.volume->CreateDirectory(d.data(), 0x10));
        for (int i = 0; i < kFiles; i++) {
            contents.push_back(Pattern(700 + 300 * size_t(i), unsigned(i)));
            ASSERT_TRUE(WriteWhole(m.volume, FileName(i), contents.back()));
        }
        m.Unmount();
        base = ReadAll(image);
    }

    // Appends to every file in turn and now and then cuts one shorter, each step fsync'ed, as an
    // application keeping its files open does.
    std::vector<Step> Work(IVolume* v, FaultDevice& device)
    {
        std::vector<Step> steps;
        std::vector<void*> handles;
        std::vector<std::vector<uint8_t>> now = contents;
        for (int i = 0; i < kFiles; i++) {
            auto p = EnginePath(FileName(i));
            handles.push_back(v->CreateFile(p.data(), 0x80, OPEN_EXISTING, 27));
        }
        const size_t sizes[] = {512, 4096, 8192, 20000};
        for (int k = 0; k < 12; k++) {
            const int i = (k * 3 + 5) % kFiles;
            void* h = handles[size_t(i)];
            if (!h) break;
            if (k % 5 == 4) {
                now[size_t(i)].resize(now[size_t(i)].size() / 3);
                v->Truncate(h, (long long)now[size_t(i)].size());
            } else {
                auto add = Pattern(sizes[k % 4], unsigned(100 + k));
                unsigned low = unsigned(now[size_t(i)].size());
                int high = 0;
                v->SetFilePointer(h, &low, &high, FILE_BEGIN);
                int wrote = 0;
                v->WriteFile(h, add.data(), int(add.size()), &wrote);
                now[size_t(i)].insert(now[size_t(i)].end(), add.begin(), add.end());
            }
            v->FlushFileBuffers(h);
            steps.push_back({i, now[size_t(i)], device.Seen()});
        }
        for (void* h : handles)
            if (h) v->CloseFileHandle(h);
        return steps;
    }

    TempDir dir;
    std::string image;
    std::vector<uint8_t> base;
    std::vector<std::vector<uint8_t>> contents;
};

TEST_F(ExFatCrash, StopAtEveryWriteKeepsFsyncedFilesAndNames)
{
    const bool inspect = !InspectTool().empty();
    long long total = 0;
    {
        FaultDevice device(image);
        ASSERT_TRUE(device.Open());
        device.Arm(FaultDevice::Fault::None);
        IVolume* v = OpenEXFATVolume(&device);
        ASSERT_NE(v, nullptr);
        Work(v, device);
        total = device.Seen();
        v->Umount();
        delete v;
    }
    ASSERT_GT(total, 50);
    for (long long stop = 1; stop <= total; stop++) {
        SCOPED_TRACE("writes stop at " + std::to_string(stop));
        WriteAll(image, base);
        std::vector<Step> steps;
        {
            FaultDevice device(image);
            ASSERT_TRUE(device.Open());
            device.Arm(FaultDevice::Fault::Drop, stop);
            IVolume* v = OpenEXFATVolume(&device);
            ASSERT_NE(v, nullptr);
            steps = Work(v, device);
            v->Umount();
            delete v;
        }
        // Per file: what its last fsync before the stop left, and what the step in flight at the
        // stop would leave.
        std::vector<std::vector<std::vector<uint8_t>>> allowed(kFiles);
        for (int i = 0; i < kFiles; i++) allowed[size_t(i)].push_back(contents[size_t(i)]);
        for (const Step& s : steps) {
            auto& a = allowed[size_t(s.file)];
            if (s.writesDone < stop) {
                a.assign(1, s.content);
            } else {
                a.push_back(s.content);
                break;
            }
        }
        const std::string crashed = image + ".crashed";
        WriteAll(crashed, ReadAll(image));
        {
            Mounted m(image);
            ASSERT_NE(m.volume, nullptr);
            for (int i = 0; i < kFiles; i++) {
                std::vector<uint8_t> got;
                ASSERT_TRUE(ReadWhole(m.volume, FileName(i), &got)) << FileName(i) << " is gone";
                bool known = false;
                for (const auto& a : allowed[size_t(i)]) known = known || got == a;
                EXPECT_TRUE(known) << FileName(i) << ": " << got.size() << " bytes";
                // Opened by name as a new file would be: no second entry of the name is made.
                auto p = EnginePath(FileName(i));
                void* h = m.volume->CreateFile(p.data(), 0x80, OPEN_ALWAYS, 27);
                if (h) m.volume->CloseFileHandle(h);
            }
            EXPECT_EQ(List(m.volume, "/d").size(), size_t(kFiles));
        }
        // The independent reader is slow: every eighth stop, and the last.
        if (inspect && (stop % 8 == 0 || stop == total)) {
            std::string out;
            InspectClean(image, &out, false);
            EXPECT_EQ(out.find("duplicate name"), std::string::npos) << out;
            InspectClean(crashed, &out, false);
            EXPECT_TRUE(NotLostSpace(out).empty()) << out;
        }
        if (HaveTool("fsck.exfat")) {
            bool clean = false;
            std::string out = FsckOutput(crashed, &clean);
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("ERROR") != std::string::npos) {
                    EXPECT_NE(line.find("more clusters are allocated"), std::string::npos) << out;
                }
            }
            // The checker repairs lost space; the copy it repaired still holds every file's bytes.
            // A volume it finds clean it leaves as it is: nothing to compare then.
            if (clean) {
                if (HasFailure()) break;
                continue;
            }
            std::string copy = image + ".fixed";
            WriteAll(copy, ReadAll(crashed));
            RunCommand("fsck.exfat -y '" + copy + "'");
            out = FsckOutput(copy, &clean);
            EXPECT_TRUE(clean) << out;
            Mounted before(crashed, true), after(copy, true);
            ASSERT_NE(after.volume, nullptr);
            for (int i = 0; i < kFiles; i++) {
                std::vector<uint8_t> a, b;
                ReadWhole(before.volume, FileName(i), &a);
                ASSERT_TRUE(ReadWhole(after.volume, FileName(i), &b)) << FileName(i);
                // Its repair of a chain longer than the file rounds the size up to the cluster,
                // with zeros; the file's bytes stay as they were.
                EXPECT_TRUE(b.size() >= a.size() && std::equal(a.begin(), a.end(), b.begin()) &&
                            std::all_of(b.begin() + long(a.size()), b.end(), [](uint8_t c) { return c == 0; }))
                    << FileName(i) << " changed by the checker";
            }
        }
        if (HasFailure()) break;
    }
}

// A set torn anyway (a power cut between its sectors): the file cannot be read, but its name
// stays taken, whatever case it is given in, for new files and renames alike.
TEST_F(ExFatCrash, TornSetKeepsItsNameTaken)
{
    {
        Mounted m(image);
        auto names = List(m.volume, "/d");
        ASSERT_EQ(names.size(), size_t(kFiles));
    }
    // The folder's sixth set, g5, straddles a sector boundary; its stream entry in the second
    // sector keeps an older size, as a write of only the first sector would leave it.
    auto bytes = ReadAll(image);
    const std::string name = "g5";
    size_t set = 0;
    for (size_t at = 0; at + 96 <= bytes.size(); at += 32) {
        if (bytes[at] == 0x85 && bytes[at + 32] == 0xC0 && bytes[at + 64] == 0xC1 && bytes[at + 35] == 2 &&
            bytes[at + 66] == 'g' && bytes[at + 68] == '5') {
            set = at;
            break;
        }
    }
    ASSERT_NE(set, 0u);
    EXPECT_EQ((set + 32) % 512, 0u) << "the set no longer straddles a sector boundary";
    bytes[set + 32 + 24] ^= 0x10;  // DataLength
    bytes[set + 32 + 8] ^= 0x10;   // ValidDataLength
    WriteAll(image, bytes);
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        EXPECT_FALSE(Exists(m.volume, "/d/g5"));
        for (const char* taken : {"/d/g5", "/d/G5"}) {
            auto p = EnginePath(taken);
            void* h = m.volume->CreateFile(p.data(), 0x80, CREATE_NEW, 27);
            EXPECT_EQ(h, nullptr) << taken;
            if (h) m.volume->CloseFileHandle(h);
            EXPECT_FALSE(WriteWhole(m.volume, taken, {1, 2, 3})) << taken;
            auto from = EnginePath("/d/g1");
            auto to = EnginePath(std::string(taken).substr(3));
            EXPECT_FALSE(m.volume->RenameFile(from.data(), to.data())) << taken;
        }
        auto d = EnginePath("/d");
        EXPECT_FALSE(m.volume->RemoveDirectory(d.data()));
        EXPECT_TRUE(WriteWhole(m.volume, "/d/g8", {4, 5, 6}));
    }
    if (!InspectTool().empty()) {
        std::string out;
        InspectClean(image, &out, false);
        EXPECT_EQ(out.find("duplicate name"), std::string::npos) << out;
    }
}
}  // namespace

// Entry sets larger than a cluster: 512-byte clusters hold 16 entries, a 220-unit name takes 17.
// Made in a folder whose next cluster lies apart on the device, then renamed in its folder, moved
// under another such name and deleted, each step fsync'ed; the device stops at every write. No
// stop tears a set (the checkers never meet an entry they cannot place), no fsync'ed file is lost
// or under a third name, and the volume, marked dirty by the first write, mounts read-only.
class ExFatBigSetCrash : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTool("mkfs.exfat") || !HaveTool("fsck.exfat")) GTEST_SKIP() << "exfatprogs not installed";
        base = dir.File("base.img");
        image = dir.File("work.img");
        ASSERT_TRUE(MakeExfatImage(base, 8ull << 20, "512"));
        Mounted m(base);
        ASSERT_NE(m.volume, nullptr);
        ASSERT_TRUE(m.volume->CreateDirectory(EnginePath("/d").data(), 0x10));
        // Takes the clusters right after the folder's first.
        ASSERT_TRUE(WriteWhole(m.volume, "/big", Pattern(65536, 1)));
        ASSERT_TRUE(m.volume->CreateDirectory(EnginePath("/e").data(), 0x10));
        ASSERT_TRUE(WriteWhole(m.volume, "/e/small", Pattern(700, 2)));
        m.Unmount();
        bool clean = false;
        std::string out = FsckOutput(base, &clean);
        ASSERT_TRUE(clean) << out;
    }

    static std::string Long(char c) { return std::string(220, c); }

    struct Step {
        std::string what;
        std::map<std::string, std::vector<uint8_t>> files;
        long long writesDone = 0;
        std::string from = {}, to = {};
    };

    std::vector<Step> Work(IVolume* v, FaultDevice& device)
    {
        std::vector<Step> steps;
        std::map<std::string, std::vector<uint8_t>> now = {{"/big", Pattern(65536, 1)}, {"/e/small", Pattern(700, 2)}};
        auto done = [&](const char* what, const std::string& from = {}, const std::string& to = {}) {
            steps.push_back({what, now, device.Seen(), from, to});
        };
        const std::string l = "/d/" + Long('L'), m = "/d/" + Long('M'), n = "/e/" + Long('N');
        auto p = EnginePath(l);
        void* h = v->CreateFile(p.data(), 0x80, CREATE_NEW, 27);
        if (!h) return steps;
        auto content = Pattern(3000, 3);
        int wrote = 0;
        const bool ok = v->WriteFile(h, content.data(), int(content.size()), &wrote) && v->FlushFileBuffers(h);
        v->CloseFileHandle(h);
        if (!ok) return steps;
        now[l] = content;
        done("create", "", l);
        auto moved = [&](const char* what, const std::string& from, const std::string& to, bool ok) {
            if (!ok || !v->FlushFileBuffers(nullptr)) return false;
            now[to] = now[from];
            now.erase(from);
            done(what, from, to);
            return true;
        };
        if (!moved("rename", l, m, v->RenameFile(EnginePath(l).data(), EnginePath(Long('M')).data()))) return steps;
        if (!moved("move under a new name", m, n,
                   v->MoveFileAs(EnginePath(m).data(), EnginePath("/e").data(), EnginePath(Long('N')).data()) == 1))
            return steps;
        if (!v->DeleteFile(EnginePath(n).data()) || !v->FlushFileBuffers(nullptr)) return steps;
        now.erase(n);
        done("delete", n, "");
        return steps;
    }

    std::vector<Step> Run(long long stop, long long* total)
    {
        WriteAll(image, ReadAll(base));
        FaultDevice device(image);
        EXPECT_TRUE(device.Open());
        device.Arm(stop > 0 ? FaultDevice::Fault::Drop : FaultDevice::Fault::None, stop);
        IVolume* v = OpenEXFATVolume(&device);
        EXPECT_NE(v, nullptr);
        if (!v) return {};
        std::vector<Step> steps = Work(v, device);
        v->Umount();
        delete v;
        if (total) *total = device.Seen();
        return steps;
    }

    TempDir dir;
    std::string base, image;
};

TEST_F(ExFatBigSetCrash, StopAtEveryWriteTearsNoSet)
{
    long long total = 0;
    ASSERT_EQ(Run(0, &total).size(), 4u) << "the work did not run to its end";
    // Two names on one chain, what a cut rename may leave; what else the checkers may say is lost
    // space (a chain longer than its file or folder) and the dirty flag.
    static const std::regex twoNames(".*cluster is already allocated for the other file.*|.*cross-linked with .*");
    static const std::regex lostSpace("ERROR: .*: more clusters are allocated\\. .*|"
                                      ".*: corrupted\\. directories [0-9]+, files [0-9]+|"
                                      ".*: files corrupted [0-9]+, files fixed 0");
    for (long long stop = 1; stop <= total; stop++) {
        SCOPED_TRACE("writes stop at " + std::to_string(stop) + " of " + std::to_string(total));
        const std::vector<Step> steps = Run(stop, nullptr);
        std::map<std::string, std::vector<uint8_t>> want = {{"/big", Pattern(65536, 1)}, {"/e/small", Pattern(700, 2)}};
        const Step* inFlight = nullptr;
        for (const Step& s : steps) {
            if (s.writesDone < stop) {
                want = s.files;
            } else {
                inFlight = &s;
                break;
            }
        }
        const bool renaming = inFlight && !inFlight->from.empty() && !inFlight->to.empty();
        bool clean = false;
        const std::string out = FsckOutput(image, &clean);
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find("unknown entry"), std::string::npos) << out;
            if (line.find("ERROR") != std::string::npos || line.find("corrupted") != std::string::npos) {
                EXPECT_TRUE(std::regex_match(line, lostSpace) || (renaming && std::regex_match(line, twoNames)))
                    << out;
            }
        }
        // The independent reader is slow: every fourth stop, and the last.
        if (!InspectTool().empty() && (stop % 4 == 0 || stop == total)) {
            std::string inspected;
            InspectClean(image, &inspected, false);
            for (const std::string& bad : NotLostSpace(inspected)) {
                EXPECT_TRUE(renaming && (bad.find("cross-link") != std::string::npos ||
                                         bad.find("already") != std::string::npos ||
                                         bad.find("owned by") != std::string::npos))
                    << inspected;
            }
        }
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        // The mount's first write only looks whether the device takes writes; the next one sets
        // the dirty flag, before anything changes.
        if (stop > 2) {
            EXPECT_EQ(m.volume->ReadOnlyReason(), IVolume::kUncleanReason);
        }
        std::set<std::string> seen;
        for (const char* folder : {"/d", "/e"})
            for (const std::string& name : List(m.volume, folder)) seen.insert(std::string(folder) + "/" + name);
        if (Exists(m.volume, "/big")) seen.insert("/big");
        for (const std::string& path : seen) {
            std::vector<uint8_t> got;
            ASSERT_TRUE(ReadWhole(m.volume, path, &got)) << path;
            const bool fsynced = want.count(path) && want.at(path) == got;
            const bool flight = inFlight && inFlight->files.count(path) &&
                                (inFlight->files.at(path) == got || (inFlight->what == "create" && got.size() <= 3000));
            EXPECT_TRUE(fsynced || flight) << path.substr(0, 12) << "…: " << got.size() << " bytes";
        }
        for (const auto& [path, content] : want) {
            if (seen.count(path)) continue;
            EXPECT_TRUE(inFlight && inFlight->from == path) << path.substr(0, 12) << "… is gone";
        }
        if (HasFailure()) break;
    }
}

// A set torn anyway (made elsewhere across clusters apart, and cut by a crash between its writes):
// whatever part of it reached the disk keeps its name taken.
TEST_F(ExFatBigSetCrash, SetCutShortKeepsItsNameTaken)
{
    const std::string name(220, 'L');
    {
        Mounted m(base);
        ASSERT_TRUE(WriteWhole(m.volume, "/d/" + name, Pattern(100, 5)));
    }
    const std::vector<uint8_t> made = ReadAll(base);
    // The set: its file entry, its stream entry, then 15 name entries.
    size_t set = 0;
    for (size_t at = 0; at + 17 * 32 <= made.size(); at += 32) {
        if (made[at] == 0x85 && made[at + 1] == 16 && made[at + 32] == 0xC0 && made[at + 35] == 220) {
            set = at;
            break;
        }
    }
    ASSERT_NE(set, 0u);
    struct Cut {
        const char* what;
        size_t keep;  // entries of the set that reached the disk
    } cuts[] = {{"after the stream entry", 2}, {"after 14 entries", 14}, {"before its last entry", 16}};
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = made;
        for (size_t i = c.keep; i < 17; i++) bytes[set + i * 32] = 0;
        WriteAll(image, bytes);
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        EXPECT_FALSE(Exists(m.volume, "/d/" + name));
        for (const std::string& taken : {name, std::string(220, 'l')}) {
            auto p = EnginePath("/d/" + taken);
            void* h = m.volume->CreateFile(p.data(), 0x80, CREATE_NEW, 27);
            EXPECT_EQ(h, nullptr);
            if (h) m.volume->CloseFileHandle(h);
            EXPECT_FALSE(m.volume->MoveFileAs(EnginePath("/e/small").data(), EnginePath("/d").data(),
                                              EnginePath(taken).data()) == 1);
        }
        // Another name of the same length is free.
        EXPECT_TRUE(WriteWhole(m.volume, "/d/" + std::string(219, 'L') + "x", Pattern(10, 6)));
        EXPECT_FALSE(m.volume->RemoveDirectory(EnginePath("/d").data()));
    }
}
