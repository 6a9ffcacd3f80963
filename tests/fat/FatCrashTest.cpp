// A crash in the middle of work on FAT32 and FAT16: the device stops taking writes at the N-th
// one, for every N the work makes (appends whose chain runs into other FAT sectors or wraps around
// the volume's end, a delete, renames and moves, a cut). Each stop leaves every fsync'ed file
// readable, under its old or its new name (both, in the middle of a rename), never a third; the
// checker finds nothing but lost space, the two names of a cut rename and the dirty bit; and the
// volume, marked dirty, mounts read-only, so that nothing done afterwards can turn what the cut
// left into lost data. Once the checker has repaired it, it takes writes again and every
// fsync'ed file stays as it was.
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "FatTestUtil.h"
#include "FaultDevice.h"

using namespace fattest;

namespace {

struct Layout {
    const char* name;
    int fatBits;
    int megabytes;
    int sectorsPerCluster;
    // Fill the volume up to a few clusters, so that a later allocation wraps around its end.
    bool fill;
};

const Layout kLayouts[] = {
    {"fat32", 32, 34, 1, false},
    {"fat16", 16, 4, 1, true},
};

void PrintTo(const Layout& l, std::ostream* out) { *out << l.name; }

using Files = std::map<std::string, std::string>;

// One step of the work, fsync'ed: the files it leaves and the device's write count by then.
// For a rename or a move, `from` and `to`; for a delete, `gone`.
struct Step {
    std::string what;
    Files files = {};
    long long writesDone = 0;
    std::string from = {}, to = {}, gone = {};
};

bool Append(IVolume* v, const std::string& path, const std::string& more, std::string& content)
{
    auto p = P(path);
    void* h = v->CreateFile(p.data(), 0x80, OPEN_EXISTING, 27);
    if (!h) return false;
    unsigned low = static_cast<unsigned>(content.size());
    int high = 0, done = 0;
    bool ok = v->SetFilePointer(h, &low, &high, 0) == 0 &&
              v->WriteFile(h, const_cast<char*>(more.data()), static_cast<int>(more.size()), &done) &&
              done == static_cast<int>(more.size());
    ok = v->FlushFileBuffers(h) && ok;
    v->CloseFileHandle(h);
    if (ok) content += more;
    return ok;
}

// Lines of `fsck.fat -n` that are anything but what a cut may leave: lost clusters, a second FAT
// behind the first, a chain longer than its file, the dirty bit; and, with `twoNames`, the two
// names of a file that a cut rename leaves sharing its clusters.
std::vector<std::string> CheckerComplaints(const std::string& output, bool twoNames)
{
    static const std::regex quiet("fsck\\.fat [0-9].*|Checking .*|Starting .*|Leaving filesystem unchanged\\.|"
                                  ".*: [0-9]+ files, .*|/.*|");
    static const std::regex space("FATs differ but appear to be intact\\.|\\s*Using first FAT\\.|"
                                  "Reclaimed [0-9]+ unused clusters? .*|Free cluster summary .*|"
                                  "Dirty bit is set\\. Fs was not properly unmounted and some data may be corrupt\\.|"
                                  "\\s*Automatically removing dirty bit\\.|"
                                  "  File size is [0-9]+ bytes, cluster chain length is > [0-9]+ bytes\\.|"
                                  "  Truncating file to [0-9]+ bytes\\.");
    static const std::regex shared("  share clusters\\.|  Truncating second to 0 bytes\\.|"
                                   "  File size is [0-9]+ bytes, cluster chain length is 0 bytes\\.");
    std::vector<std::string> bad;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!std::regex_match(line, quiet) && !std::regex_match(line, space) &&
            !(twoNames && std::regex_match(line, shared)))
            bad.push_back(line);
    return bad;
}

// Every file below the folders the work uses, by path.
Files Tree(IVolume* v)
{
    Files files;
    for (const char* dir : {"/", "/a", "/b"}) {
        for (const Listed& l : List(v, dir)) {
            if (l.record.dwFileAttributes & 0x10) continue;
            const std::string path = std::string(dir == std::string("/") ? "" : dir) + "/" + l.name;
            std::string data;
            files[path] = ReadAll(v, path, data) ? data : "<unreadable>";
        }
    }
    return files;
}

class FatCrash : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override
    {
        if (Sh("command -v mkfs.fat && command -v fsck.fat") != 0) GTEST_SKIP() << "dosfstools not installed";
        const Layout& l = GetParam();
        cluster = 512u * static_cast<unsigned>(l.sectorsPerCluster);
        base = dir / "base.img";
        image = dir / "work.img";
        MakeImage(base, Geometry{l.name, l.fatBits, l.megabytes, l.sectorsPerCluster});
        Mounted m(base);
        ASSERT_NE(m.volume, nullptr);
        for (const char* d : {"/a", "/b"}) ASSERT_TRUE(m->CreateDirectory(P(d).data(), 0x10)) << d;
        start = {{"/a/grow.bin", Pattern(cluster, 1)},
                 {"/a/x", Pattern(5000, 2)},
                 {"/b/keep", Pattern(7000, 3)},
                 {"/a/early", Pattern(3 * cluster, 4)},
                 // Moves the clusters handed out next into a later FAT sector than grow.bin's.
                 {"/spacer", Pattern(300 * 512, 5)}};
        for (const auto& [path, content] : start) ASSERT_TRUE(WriteAll(m.volume, path, content)) << path;
        if (l.fill) {
            const unsigned long long free = m->GetTotalClusterCount() - m->GetUsedClusterCount();
            ASSERT_GT(free, 6u);
            start["/filler"] = Pattern(static_cast<size_t>(free - 6) * cluster, 6);
            ASSERT_TRUE(WriteAll(m.volume, "/filler", start["/filler"]));
        }
        m.Unmount();
        std::string out;
        ASSERT_EQ(Fsck(base, &out), 0) << out;
    }

    // Appends across FAT sectors (and, on a full volume, around its end), a delete, a rename, a
    // move under a new name, a move, a cut: each fsync'ed.
    std::vector<Step> Work(IVolume* v, FaultDevice& device)
    {
        std::vector<Step> steps;
        Files now = start;
        auto done = [&](Step step) {
            step.files = now;
            step.writesDone = device.Seen();
            steps.push_back(std::move(step));
        };
        if (!Append(v, "/a/grow.bin", Pattern(3 * cluster, 7), now["/a/grow.bin"])) return steps;
        done({"append into a later FAT sector"});
        if (!v->DeleteFile(P("/a/early").data()) || !v->FlushFileBuffers(nullptr)) return steps;
        now.erase("/a/early");
        done({"delete", {}, 0, "", "", "/a/early"});
        if (!Append(v, "/a/grow.bin", Pattern(5 * cluster, 8), now["/a/grow.bin"])) return steps;
        done({"append around the volume's end"});
        auto rename = [&](const char* what, const std::string& from, const std::string& to, bool ok) {
            if (!ok || !v->FlushFileBuffers(nullptr)) return false;
            now[to] = now[from];
            now.erase(from);
            done({what, {}, 0, from, to, ""});
            return true;
        };
        if (!rename("rename", "/a/x", "/a/renamed-file.txt",
                    v->RenameFile(P("/a/x").data(), P("renamed-file.txt").data())))
            return steps;
        if (!rename("move under a new name", "/a/renamed-file.txt", "/b/moved-name.dat",
                    v->MoveFileAs(P("/a/renamed-file.txt").data(), P("/b").data(), P("moved-name.dat").data()) == 1))
            return steps;
        if (!rename("move", "/b/moved-name.dat", "/a/moved-name.dat",
                    v->MoveFileTo(P("/b/moved-name.dat").data(), P("/a").data())))
            return steps;
        {
            auto p = P("/a/grow.bin");
            void* h = v->CreateFile(p.data(), 0x80, OPEN_EXISTING, 27);
            if (!h) return steps;
            const bool ok = v->Truncate(h, cluster + 10) && v->FlushFileBuffers(h);
            v->CloseFileHandle(h);
            if (!ok) return steps;
            now["/a/grow.bin"].resize(cluster + 10);
            done({"cut"});
        }
        return steps;
    }

    std::vector<Step> Run(long long stop, long long* total)
    {
        EXPECT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
        FaultDevice device(image);
        EXPECT_TRUE(device.Open());
        device.Arm(stop > 0 ? FaultDevice::Fault::Drop : FaultDevice::Fault::None, stop);
        IVolume* v = OpenFATVolume(&device);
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
    unsigned cluster = 512;
    Files start;
};

TEST_P(FatCrash, StopAtEveryWriteKeepsFsyncedFilesAndLeavesTheVolumeReadOnly)
{
    long long total = 0;
    const std::vector<Step> all = Run(0, &total);
    ASSERT_EQ(all.size(), 7u) << "the work did not run to its end";
    for (long long stop = 1; stop <= total; ++stop) {
        SCOPED_TRACE("writes stop at " + std::to_string(stop) + " of " + std::to_string(total));
        // The work's own count of writes: a folder's time is written at most once per two
        // seconds, so runs differ.
        long long writes = 0;
        const std::vector<Step> steps = Run(stop, &writes);
        // A run with fewer writes than `stop` (one folder time less) was not cut at all; one cut at
        // its last write lost only the second FAT's copy of the clean mark, the first saying clean.
        const bool cut = stop > 1 && writes > stop;
        ASSERT_EQ(steps.size(), all.size());
        // What the last fsync before the stop left, and the step in flight there.
        Files want = start;
        const Step* inFlight = nullptr;
        for (const Step& s : steps) {
            if (s.writesDone < stop) {
                want = s.files;
            } else {
                inFlight = &s;
                break;
            }
        }
        std::string out;
        Fsck(image, &out);
        const bool renaming = inFlight && !inFlight->from.empty();
        EXPECT_EQ(CheckerComplaints(out, renaming), std::vector<std::string>()) << out;

        std::set<std::string> bothNames;
        {
            Mounted m(image);
            ASSERT_NE(m.volume, nullptr);
            // The first write marks the volume dirty: any later stop finds it so.
            if (cut) {
                EXPECT_EQ(m->ReadOnlyReason(), IVolume::kUncleanReason);
            }
            const Files seen = Tree(m.volume);
            for (const auto& [path, content] : seen) {
                auto w = want.find(path);
                const bool known = (w != want.end() && w->second == content) ||
                                   (inFlight && inFlight->files.count(path) && inFlight->files.at(path) == content) ||
                                   // An append in flight may have reached the device in part.
                                   (inFlight && w != want.end() && inFlight->files.count(path) &&
                                    content.size() >= w->second.size() &&
                                    inFlight->files.at(path).compare(0, content.size(), content) == 0);
                size_t diff = 0;
                if (w != want.end())
                    while (diff < content.size() && diff < w->second.size() && content[diff] == w->second[diff]) ++diff;
                EXPECT_TRUE(known) << path << ": " << content.size() << " bytes, none that was fsync'ed or in flight"
                                   << " (in flight: " << (inFlight ? inFlight->what : "nothing") << "; fsync'ed "
                                   << (w != want.end() ? w->second.size() : 0) << " bytes, first difference at "
                                   << diff << ")";
            }
            for (const auto& [path, content] : want) {
                if (seen.count(path)) continue;
                const bool moved = inFlight && path == inFlight->from && seen.count(inFlight->to);
                const bool deleted = inFlight && path == inFlight->gone;
                EXPECT_TRUE(moved || deleted) << path << " is gone";
            }
            if (renaming && seen.count(inFlight->from) && seen.count(inFlight->to))
                bothNames = {inFlight->from, inFlight->to};
            if (cut) {
                // Nothing can be written: not a new file, not the removal of one of two names.
                auto p = P("/b/new.bin");
                void* h = m->CreateFile(p.data(), 0x80, CREATE_NEW, 27);
                EXPECT_EQ(h, nullptr);
                if (h) m->CloseFileHandle(h);
                EXPECT_EQ(m->LastErrno(), EROFS);
                for (const std::string& name : bothNames) EXPECT_FALSE(m->DeleteFile(P(name).data())) << name;
            }
        }
        // The checker's repair, and the volume in use again: every fsync'ed file stays as it
        // was (the slow part: every fourth stop, and the last).
        if (stop % 4 == 0 || stop == total) {
            Sh("fsck.fat -a " + Quote(image));
            ASSERT_EQ(Fsck(image, &out), 0) << out;
            Files kept;
            {
                Mounted m(image);
                ASSERT_NE(m.volume, nullptr);
                EXPECT_EQ(m->ReadOnlyReason(), "");
                kept = Tree(m.volume);
                // The checker keeps one of two names whole and empties the other: the empty one
                // goes, as a user would remove it, and new files take what is free.
                for (const std::string& name : bothNames)
                    if (kept[name].empty()) {
                        EXPECT_TRUE(m->DeleteFile(P(name).data())) << name;
                    }
                EXPECT_TRUE(m->DeleteFile(P(GetParam().fill ? "/filler" : "/spacer").data()));
                for (int i = 0; i < 6; ++i)
                    EXPECT_TRUE(WriteAll(m.volume, "/b/new" + std::to_string(i), Pattern(4000, 100 + i)));
            }
            EXPECT_EQ(Fsck(image, &out), 0) << out;
            Mounted m(image);
            ASSERT_NE(m.volume, nullptr);
            const Files after = Tree(m.volume);
            for (const auto& [path, content] : kept) {
                if (path == "/filler" || path == "/spacer" || content.empty()) continue;
                EXPECT_TRUE(after.count(path) && after.at(path) == content) << path << " changed after the repair";
            }
            for (int i = 0; i < 6; ++i) {
                const std::string path = "/b/new" + std::to_string(i);
                EXPECT_TRUE(after.count(path) && after.at(path) == Pattern(4000, 100 + i)) << path;
            }
        }
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatCrash, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

} // namespace
