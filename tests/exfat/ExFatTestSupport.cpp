/*
 * Gives the exFAT tests their scratch images, a way to mount them and outside tools to judge them.
 * An image is made with mkfs.exfat in a temporary directory, opened through Mounted and worked on
 * through IVolume with paths turned into UTF-16 by EnginePath. After unmounting, fsck.exfat and,
 * where installed, exfat-inspect read the same file. Shell tools go through RunCommand, which
 * hands back their output and exit status. Test data comes from Pattern, so expected bytes can be
 * made again from a size and a seed.
 */
#include "ExFatTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/evp.h>

#include <sstream>

#include "CharConverter.h"

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. On failure
    // m_path stays empty, and the destructor then removes nothing.
    char name[] = "/tmp/tw-exfat-XXXXXX";
    if (mkdtemp(name)) m_path = name;
}

TempDir::~TempDir()
{
    if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
}

CommandResult RunCommand(const std::string& command)
{
    CommandResult r;
    // Error output is merged into the captured text so that a failing test can print it. Because
    // it is appended last, it follows a redirection in the command: HaveTool's ">/dev/null"
    // silences both streams.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    // A command ended by a signal has no exit code and is reported as -1, which no caller takes
    // for success.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool HaveTool(const char* name)
{
    return RunCommand(std::string("command -v ") + name + " >/dev/null").status == 0;
}

// The macro must be a string literal, as it is joined to the next one at compile time. An empty
// result means the tool can't be run, and callers then leave out its checks.
std::string InspectTool()
{
    std::string tool = TW_ORACLE_TOOLS "/exfat-inspect";
    return access(tool.c_str(), X_OK) == 0 ? tool : "";
}

bool MakeExfatImage(const std::string& path, uint64_t bytes, const std::string& cluster, const std::string& label)
{
    // Cutting the file to nothing first drops old content, so the second truncate yields nothing
    // but zeros up to the full size. When the file doesn't exist the first call fails and open
    // creates it.
    if (truncate(path.c_str(), 0) != 0) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0) return false;
        close(fd);
    }
    if (truncate(path.c_str(), off_t(bytes)) != 0) return false;
    std::string cmd = "mkfs.exfat -c " + cluster + (label.empty() ? "" : " -L '" + label + "'") + " '" + path + "'";
    return RunCommand(cmd).status == 0;
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that can't be opened gives an empty vector.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> Pattern(size_t size, unsigned seed)
{
    std::vector<uint8_t> v(size);
    // The same seed gives the same bytes, and a shorter pattern is the start of a longer one. The
    // + 1 keeps seed 0 from starting at zero, a state that the xorshift below could not leave.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        v[i] = uint8_t(x);
    }
    return v;
}

std::vector<unsigned short> EnginePath(const std::string& utf8)
{
    // The buffer is longer than the limit given to the converter and filled with zeros, so a
    // converted path has zeros behind it. Tests that insert a '*' count on that.
    std::vector<unsigned short> out(1100, 0);
    if (UTF8ToUTF16(utf8.c_str(), out.data(), 1023) < 0) out.assign(1, 0xFFFF);
    return out;
}

std::string NameUtf8(const unsigned short* name)
{
    std::vector<unsigned short> copy;
    for (size_t i = 0; name[i]; i++) copy.push_back(name[i]);
    copy.push_back(0);
    char out[2048];
    // A name that can't be converted shows up in listings as "<bad>" instead of vanishing.
    if (UTF16ToUTF8(copy.data(), out, sizeof(out)) < 0) return "<bad>";
    return out;
}

// volume is set if the device opens, and it is still null when the engine refuses the image. Tests
// check it to tell whether a mount worked.
Mounted::Mounted(const std::string& image, bool readOnly, int sectorSize) : device(image, sectorSize, !readOnly)
{
    if (device.Open()) volume = OpenEXFATVolume(&device);
}

Mounted::~Mounted() { Unmount(); }

// The volume goes first because it was given a pointer to the device. Clearing volume lets the
// destructor call this again after a test has unmounted by hand.
void Mounted::Unmount()
{
    if (volume) {
        volume->Umount();
        delete volume;
        volume = nullptr;
    }
    device.Close();
}

// Writes in pieces of at most 1 MiB, since WriteFile takes an int length, and stops at the first
// short write. The offset is split in two: 0x100000200 gives low 0x200 and high 1. Empty data
// still creates the file.
bool WriteWhole(IVolume* v, const std::string& path, const std::vector<uint8_t>& data, uint64_t offset)
{
    auto p = EnginePath(path);
    void* h = v->CreateFile(p.data(), 0xA0, OPEN_ALWAYS, 27);
    if (!h) return false;
    unsigned int low = unsigned(offset);
    int high = int(offset >> 32);
    bool ok = v->SetFilePointer(h, &low, &high, FILE_BEGIN) == 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        int n = int(std::min<size_t>(data.size() - done, 1 << 20));
        int wrote = 0;
        ok = v->WriteFile(h, const_cast<uint8_t*>(data.data()) + done, n, &wrote) && wrote == n;
        done += size_t(wrote);
    }
    // The close stands first in the expression so that it also runs after a failed write.
    return v->CloseFileHandle(h) && ok;
}

bool ReadWhole(IVolume* v, const std::string& path, std::vector<uint8_t>* data)
{
    auto p = EnginePath(path);
    void* h = v->CreateFile(p.data(), 0x80, OPEN_EXISTING, 9);
    if (!h) return false;
    unsigned int low = 0, high = 0;
    v->GetFileSize(h, &low, &high);
    uint64_t size = (uint64_t(high) << 32) | low;
    data->assign(size_t(size), 0);
    size_t done = 0;
    while (done < size) {
        int got = 0;
        // Stopping on a count of 0 keeps a file shorter than its reported size from looping for
        // ever. The result is then false, and the unread tail of data stays zero.
        if (!v->ReadFile(h, data->data() + done, int(std::min<uint64_t>(size - done, 1 << 20)), &got) || got <= 0) break;
        done += size_t(got);
    }
    v->CloseFileHandle(h);
    return done == size;
}

bool Exists(IVolume* v, const std::string& path, _FIND_FILE_DATA* record)
{
    _FIND_FILE_DATA local{};
    auto p = EnginePath(path);
    void* f = v->FindFirstFile(p.data(), record ? record : &local);
    if (!f) return false;
    v->CloseFindHandle(f);
    return true;
}

std::vector<std::string> List(IVolume* v, const std::string& dir)
{
    std::vector<std::string> names;
    auto p = EnginePath(dir == "/" ? "/" : dir + "/");
    std::vector<unsigned short> pattern;
    for (size_t i = 0; p[i]; i++) pattern.push_back(p[i]);
    pattern.push_back('*');
    pattern.push_back(0);
    _FIND_FILE_DATA d{};
    void* f = v->FindFirstFile(pattern.data(), &d);
    // An empty directory gives no handle, so it comes back as an empty list, just like one that
    // can't be found.
    if (!f) return names;
    do {
        names.push_back(NameUtf8(d.cFileName));
        d = {};
    } while (v->FindNextFile(f, &d));
    v->CloseFindHandle(f);
    return names;
}

std::string FsckOutput(const std::string& image, bool* clean)
{
    // With -n the checker answers no to every repair, so it judges the image without changing it.
    CommandResult r = RunCommand("fsck.exfat -n '" + image + "'");
    *clean = r.status == 0;
    return r.output;
}

bool InspectClean(const std::string& image, std::string* output, bool requireClean)
{
    CommandResult r = RunCommand(InspectTool() + " check " + (requireClean ? "--require-clean '" : "'") + image + "'");
    if (output) *output = r.output;
    return r.status == 0;
}

bool InspectCat(const std::string& image, const std::string& path, std::vector<uint8_t>* data)
{
    // The file's bytes go through a temporary file beside the image, which keeps them apart from
    // the text that RunCommand collects.
    std::string tmp = image + ".cat";
    CommandResult r = RunCommand(InspectTool() + " cat '" + image + "' '" + path + "' > '" + tmp + "'");
    *data = ReadAll(tmp);
    unlink(tmp.c_str());
    return r.status == 0;
}

std::map<std::string, std::string> InspectManifest(const std::string& image)
{
    std::map<std::string, std::string> out;
    std::istringstream in(RunCommand(InspectTool() + " manifest '" + image + "'").output);
    std::string line;
    while (std::getline(in, line)) {
        // Lines have the form of sha256sum output: digest, two spaces, path. "./d/file5" is stored
        // as "/d/file5" to match the paths used in the tests, and lines without the two spaces are
        // skipped.
        size_t sp = line.find("  ");
        if (sp == std::string::npos) continue;
        std::string path = line.substr(sp + 2);
        if (path.rfind("./", 0) == 0) path = path.substr(1);
        out[path] = line.substr(0, sp);
    }
    return out;
}

std::string Sha256Hex(const std::vector<uint8_t>& data)
{
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; i++) {
        // The high half of each byte comes first, so 0xA5 gives "a5". The lower-case digits matter
        // because tests compare this text with the manifest's.
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

void ExpectOraclesClean(const std::string& image, bool inspect)
{
    bool clean = false;
    std::string out = FsckOutput(image, &clean);
    EXPECT_TRUE(clean) << out;
    // The second checker is optional: without the tool, fsck.exfat alone decides. The image should
    // be unmounted by now, as both read it straight from disk.
    if (inspect && !InspectTool().empty()) {
        std::string text;
        EXPECT_TRUE(InspectClean(image, &text)) << text;
    }
}
