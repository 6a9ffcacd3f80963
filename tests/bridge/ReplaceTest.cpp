// A rename onto an existing file through real FUSE on each engine, with the device misbehaving at
// every write the rename makes: an I/O error on that one write, a device that fails from that
// write on, a power cut just before it. After an I/O error the mount shows the old tree (both
// names, both contents) when the rename answers an error and the new tree when it answers 0, and
// the image holds the same after a remount. After a failing device or a power cut the volume may
// stop half way, but no content is lost: the renamed file is under its old or its new name, and
// the replaced one is still there unless the new tree stands. The other systems' tools find every
// image consistent, save for space that nothing uses (the engines free clusters last) and, after
// a crash in the middle of a FAT or exFAT rename, one file under two names.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>

#include "CFuseObject.h"
#include "FaultDevice.h"
#include "FuseMount.h"
#include "IVolume.h"
#include "TestFiles.h"

namespace {

struct Kind {
    const char* name;
    const char* format; // shell command; %s is the image
    const char* checkKind;
    IVolume* (*open)(IStorageDevice*);
    long long bytes;
};

const Kind kKinds[] = {
    {"fat32", "mkfs.fat -F 32 -n SWAP %s >/dev/null", "fat", OpenFATVolume, 64ll << 20},
    {"exfat", "mkfs.exfat -L SWAP %s >/dev/null", "exfat", OpenEXFATVolume, 32ll << 20},
    {"ntfs", "mkntfs -F -q -Q -L SWAP %s >/dev/null 2>&1", "ntfs", OpenNtfsVolume, 64ll << 20},
};

struct Move {
    const char* name;
    const char* from;
    const char* to;
};

// Within the directory the rename is one engine step; from another directory two (move, rename).
const Move kMoves[] = {
    {"InOneDirectory", "a/source", "a/target"},
    {"FromAnotherDirectory", "b/source", "a/target"},
};

struct Fault {
    const char* name;
    FaultDevice::Fault fault;
    bool once;
};

const Fault kFaults[] = {
    {"IoErrorOnOneWrite", FaultDevice::Fault::Fail, true},
    {"DeviceFailsFromOneWriteOn", FaultDevice::Fault::Fail, false},
    // Writes lost from one on while reported done: the image is what a power cut then leaves.
    {"PowerCut", FaultDevice::Fault::Drop, false},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }
void PrintTo(const Move& move, std::ostream* out) { *out << move.name; }
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

std::string Pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 71 + (i >> 9)) & 0xFF);
    return s;
}

const std::string kSource = Pattern(7000, 1);
const std::string kReplaced = Pattern(9000, 2);
const std::string kOther = Pattern(300, 3);

using Tree = std::map<std::string, std::string>;

std::string Show(const Tree& tree)
{
    std::string out;
    for (const auto& [path, content] : tree) {
        const char* what = content == kSource ? "source content" : content == kReplaced ? "replaced content"
                                              : content == kOther                      ? "other content"
                                                                                        : "unknown content";
        out += "  " + path + ": " + what + "\n";
    }
    return out;
}

// Runs a command; its exit status, with its output in `output`.
int Shell(const std::string& command, std::string& output)
{
    const std::string file = "/tmp/tw-replace-out-" + std::to_string(getpid());
    int status = std::system((command + " >'" + file + "' 2>&1").c_str());
    std::ifstream in(file);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(file.c_str());
    return status;
}

// An engine over a fault device on an image, served through FUSE.
struct Served {
    std::unique_ptr<FaultDevice> device;
    IVolume* volume = nullptr;
    std::unique_ptr<FuseMount> mount;

    bool Open(const Kind& kind, const std::string& image)
    {
        device = std::make_unique<FaultDevice>(image);
        if (!device->Open())
            return false;
        volume = kind.open(device.get());
        if (volume == nullptr)
            return false;
        mount = std::make_unique<FuseMount>(volume, false, device->GetTotalSectors());
        return mount->Mounted();
    }
    // Unmounts; true when the engine's unmount succeeded.
    bool Close()
    {
        bool ok = true;
        if (mount) {
            ok = mount->Unmount();
            mount.reset();
        }
        if (volume != nullptr) {
            CFuseObject::Instance().FlushOpenFiles();
            ok = volume->Umount() && ok;
            delete volume;
            volume = nullptr;
        }
        if (device) {
            device->Flush();
            device->Close();
        }
        return ok;
    }
    ~Served() { Close(); }

    std::string P(const std::string& relative) const { return *mount / relative; }
    // Every file of the directories a and b with its content.
    Tree Read() const
    {
        Tree tree;
        for (const char* directory : {"a", "b"}) {
            DIR* listing = opendir(P(directory).c_str());
            if (listing == nullptr)
                continue;
            while (dirent* entry = readdir(listing)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                const std::string path = std::string(directory) + "/" + name;
                tree[path] = ReadAll(P(path)).value_or("<unreadable>");
            }
            closedir(listing);
        }
        return tree;
    }
};

class ReplaceUnderFaults : public ::testing::TestWithParam<std::tuple<Kind, Move, Fault>> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
        tools = TW_ORACLE_TOOLS;
        if (access((tools + "/check-volume").c_str(), X_OK) != 0)
            GTEST_SKIP() << "no check tools at " << tools;
        char pattern[] = "/tmp/tw-bridge-replace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        templ = work + "/template.img";
        image = work + "/volume.img";
        std::ofstream(templ).close();
        ASSERT_EQ(truncate(templ.c_str(), kind().bytes), 0);
        char command[512];
        std::snprintf(command, sizeof command, kind().format, templ.c_str());
        ASSERT_EQ(std::system(command), 0) << command;
        Served made;
        ASSERT_TRUE(made.Open(kind(), templ));
        ASSERT_EQ(mkdir(made.P("a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(made.P("b").c_str(), 0755), 0);
        ASSERT_TRUE(WriteAll(made.P(move().from), kSource));
        ASSERT_TRUE(WriteAll(made.P(move().to), kReplaced));
        ASSERT_TRUE(WriteAll(made.P("a/keep"), kOther));
        ASSERT_TRUE(made.Close());
    }
    void TearDown() override
    {
        if (!work.empty())
            std::system(("rm -rf '" + work + "'").c_str());
    }

    const Kind& kind() const { return std::get<0>(GetParam()); }
    const Move& move() const { return std::get<1>(GetParam()); }
    const Fault& fault() const { return std::get<2>(GetParam()); }

    Tree OldTree() const { return {{move().from, kSource}, {move().to, kReplaced}, {"a/keep", kOther}}; }
    Tree NewTree() const { return {{move().to, kSource}, {"a/keep", kOther}}; }

    // Why `tree` lost content, or empty: the source content must be somewhere, the replaced one
    // too unless the new name holds the source, the other file is untouched, and every name holds
    // one of the contents.
    std::string Lost(const Tree& tree) const
    {
        bool source = false, replaced = false;
        for (const auto& [path, content] : tree) {
            source = source || content == kSource;
            replaced = replaced || content == kReplaced;
            if (content != kSource && content != kReplaced && content != kOther)
                return path + " holds content that was never written";
        }
        auto other = tree.find("a/keep");
        if (other == tree.end() || other->second != kOther)
            return "the other file changed";
        if (!source)
            return "the renamed file is lost";
        auto target = tree.find(move().to);
        if (!replaced && (target == tree.end() || target->second != kSource))
            return "the replaced file is lost before the rename took place";
        return {};
    }

    bool Copy()
    {
        return std::system(("cp --sparse=always '" + templ + "' '" + image + "'").c_str()) == 0;
    }

    // The other systems' verdict on the image. FAT and exFAT write a renamed entry before they
    // remove the old one, so that a power cut between the two leaves the file under both names,
    // never under none: the checkers then report those two names sharing clusters, and nothing
    // else may they report. A crashed volume, or one a write failed on, is marked dirty, as it
    // must be (FAT: its clean-shutdown bit off).
    bool Judge(bool crashed, std::string& output)
    {
        const std::string kindName = kind().checkKind;
        if (kindName == "ntfs") {
            if (Shell("'" + tools + "/check-volume' " + (crashed ? "--crashed " : "") + "ntfs '" + image + "'", output) ==
                0)
                return true;
            // NTFS frees a deleted file's clusters after its record: a failed write or a power
            // cut in between leaves clusters marked used that nothing uses, and nothing worse.
            static const std::regex leak("FAIL ntfsresize --info rc=1:( Cluster accounting failed at [0-9]+ "
                                         "\\(0x[0-9a-f]+\\): extra cluster in \\$Bitmap)+ *");
            std::istringstream lines(output);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("FAIL", 0) == 0 && !std::regex_match(line, leak))
                    return false;
            return true;
        }
        // What the checkers print besides problems; what a failed write or a crash may leave in
        // space only (clusters marked used that nothing uses, a second FAT behind the first);
        // and the two names of a file that a crash in the middle of a rename leaves.
        static const std::regex fatQuiet("fsck\\.fat [0-9].*|Checking .*|Starting .*|Leaving filesystem unchanged\\.|"
                                         ".*: [0-9]+ files, .*|");
        static const std::regex fatSpace("FATs differ but appear to be intact\\.|\\s*Using first FAT\\.|"
                                         "Reclaimed [0-9]+ unused clusters? .*|Free cluster summary .*|"
                                         "Dirty bit is set\\. Fs was not properly unmounted and some data may be "
                                         "corrupt\\.|\\s*Automatically removing dirty bit\\.");
        static const std::regex fatTwoNames("/.*|  share clusters\\.|  Truncating second to 0 bytes\\.|"
                                            "  File size is [0-9]+ bytes, cluster chain length is 0 bytes\\.|"
                                            "  Truncating file to 0 bytes\\.");
        static const std::regex exfatQuiet("exfatprogs version.*|.*: clean\\. directories .*|volume: .*|[0-9]+ problems?|");
        static const std::regex exfatSpace("bitmap: clusters .* marked in use but owned by nothing \\(leak\\)");
        static const std::regex exfatTwoNames(".*cluster is already allocated for the other file.*|"
                                              ".*: corrupted\\. directories [0-9]+, files [0-9]+|"
                                              ".*: files corrupted [0-9]+, files fixed 0|.*cross-linked with .*");
        auto only = [&](const std::string& text, const std::regex& quiet, const std::regex& space,
                        const std::regex& twoNames) {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);)
                if (!std::regex_match(line, quiet) && !std::regex_match(line, space) &&
                    !(crashed && std::regex_match(line, twoNames)))
                    return false;
            return true;
        };
        if (kindName == "fat") {
            const int status = Shell("fsck.fat -n -V '" + image + "'", output);
            return status == 0 || only(output, fatQuiet, fatSpace, fatTwoNames);
        }
        std::string inspected;
        const bool checked = Shell("fsck.exfat -n '" + image + "'", output) == 0 ||
                             only(output, exfatQuiet, exfatSpace, exfatTwoNames);
        const bool inspectedOk = Shell("'" + tools + "/exfat-inspect' check '" + image + "'", inspected) == 0 ||
                                 only(inspected, exfatQuiet, exfatSpace, exfatTwoNames);
        output += inspected;
        return checked && inspectedOk;
    }

    std::string tools, work, templ, image;
};

} // namespace

TEST_P(ReplaceUnderFaults, NoWriteLosesAFile)
{
    // The writes of the rename, and of the unmount after it, without a fault.
    long long renameWrites = 0, allWrites = 0;
    {
        ASSERT_TRUE(Copy());
        Served clean;
        ASSERT_TRUE(clean.Open(kind(), image));
        clean.device->Arm(FaultDevice::Fault::None);
        ASSERT_EQ(rename(clean.P(move().from).c_str(), clean.P(move().to).c_str()), 0) << strerror(errno);
        renameWrites = clean.device->Seen();
        EXPECT_EQ(Show(clean.Read()), Show(NewTree()));
        ASSERT_TRUE(clean.Close());
        allWrites = clean.device->Seen();
    }
    ASSERT_GT(renameWrites, 0);
    // An I/O error after the rename answered is the unmount's, not the rename's; a power cut
    // there still must not undo it half way.
    const long long last = fault().once ? renameWrites : allWrites;
    int failedRenames = 0;
    for (long long nth = 1; nth <= last; ++nth) {
        SCOPED_TRACE("fault at write " + std::to_string(nth) + " of " + std::to_string(last));
        ASSERT_TRUE(Copy());
        int result = 0, error = 0;
        {
            Served served;
            ASSERT_TRUE(served.Open(kind(), image));
            served.device->Arm(fault().fault, nth, fault().once);
            errno = 0;
            result = rename(served.P(move().from).c_str(), served.P(move().to).c_str());
            error = errno;
            failedRenames += result != 0;
            if (fault().fault != FaultDevice::Fault::Drop) {
                const Tree seen = served.Read();
                if (fault().once)
                    EXPECT_EQ(Show(seen), Show(result == 0 ? NewTree() : OldTree()))
                        << "in the mount, after the rename answered " << (result == 0 ? "0" : strerror(error));
                else
                    EXPECT_EQ(Lost(seen), "") << "the mount shows\n" << Show(seen);
            }
            served.Close();
        }
        // A device that fails from a write on leaves the image a power cut there leaves.
        std::string report;
        if (fault().fault != FaultDevice::Fault::Fail || fault().once) {
            EXPECT_TRUE(Judge(!fault().once, report)) << report;
        }
        Served again;
        ASSERT_TRUE(again.Open(kind(), image)) << "the engine does not mount the image again";
        const Tree stored = again.Read();
        if (fault().once)
            EXPECT_EQ(Show(stored), Show(result == 0 ? NewTree() : OldTree()))
                << "on the image, after the rename answered " << (result == 0 ? "0" : strerror(error));
        else
            EXPECT_EQ(Lost(stored), "") << "the image holds\n" << Show(stored);
        if (HasFailure())
            break;
    }
    RecordProperty("writes", static_cast<int>(last));
    RecordProperty("failed_renames", failedRenames);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReplaceUnderFaults,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kMoves),
                                            ::testing::ValuesIn(kFaults)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
                                    "_" + std::get<2>(info.param).name;
                         });
