/*
 * Drives host tools and the engine over the same FAT image, so that a test can compare what each
 * of them sees. Host commands go through Sh, with file paths quoted by Quote. Engine paths start
 * as UTF-8 and pass through P or ListPattern, and listed names come back through Utf8. The file
 * helpers take the volume pointer held by a Mounted and use it unchecked, so the mount must have
 * succeeded before they are called.
 */
#pragma once
// Shared helpers of the FAT tests: temporary images made by the oracle tools, engine paths,
// and whole-file reads and writes through IVolume.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CharConverter.h"
#include "FileDevice.h"
#include "IVolume.h"

namespace fattest {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/tw-fat-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Runs a shell command; its exit status, with its output in `out` when given.
inline int Sh(const std::string& cmd, std::string* out = nullptr)
{
    // The assignment and the redirect each attach to one simple command: in "a; b" the variable
    // would reach only a, and the redirect only b.
    std::string full = "MTOOLS_SKIP_CHECK=1 " + cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // The output is read to its end first; a command with much to print could otherwise block on a
    // full pipe while pclose waits for it.
    const int rc = pclose(p);
    if (out) *out = text;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string Quote(const std::string& s)
{
    std::string q = "'";
    // A single quote cannot stand inside single quotes, so it closes the string, adds an escaped
    // quote and opens it again: a'b becomes 'a'\''b'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Geometry {
    const char* label;
    int fatBits;       // 16 or 32
    // In units of 1024 * 1024 bytes, as truncate reads the suffix M.
    int megabytes;
    int sectorsPerCluster;
};

// A fresh image made by mkfs.fat.
inline void MakeImage(const std::string& image, const Geometry& g, const std::string& volumeLabel = "TESTVOL")
{
    // truncate would keep the bytes of an existing file, so the old image goes first and the new
    // one starts as zeros.
    fs::remove(image);
    ASSERT_EQ(Sh("truncate -s " + std::to_string(g.megabytes) + "M " + Quote(image)), 0);
    std::string out;
    ASSERT_EQ(Sh("mkfs.fat -F " + std::to_string(g.fatBits) + " -s " + std::to_string(g.sectorsPerCluster) +
                      " -n " + volumeLabel + " " + Quote(image), &out), 0)
        << out;
}

inline int Fsck(const std::string& image, std::string* out = nullptr)
{
    // With -n the check changes nothing, so the image stays as the engine left it.
    return Sh("fsck.fat -n " + Quote(image), out);
}

// The engine path of a UTF-8 path ("/" as separator).
inline std::vector<unsigned short> P(const std::string& path)
{
    std::vector<unsigned short> u(1024, 0);
    // With the converter in UnicodeShim.cpp 1023 counts bytes, which allows 512 units and leaves
    // ListPattern room to append. A failed conversion is reported, but the test goes on with the
    // part converted so far.
    EXPECT_GE(UTF8ToUTF16(path.c_str(), u.data(), 1023), 0) << path;
    return u;
}

// The listing pattern of a directory.
inline std::vector<unsigned short> ListPattern(const std::string& dir)
{
    std::vector<unsigned short> u = P(dir);
    size_t n = 0;
    while (u[n]) ++n;
    if (n == 0 || u[n - 1] != kEnginePathSeparator) u[n++] = kEnginePathSeparator;
    // Added after the conversion, because UTF8ToUTF16 turns a '*' in the text into 0xF021, which
    // is no longer a wildcard.
    u[n++] = '*';
    u[n] = 0;
    return u;
}

inline std::string Utf8(const unsigned short* units)
{
    char buf[1024];
    if (UTF16ToUTF8(const_cast<unsigned short*>(units), buf, sizeof buf) < 0) return "<bad>";
    return buf;
}

// A mounted engine volume over an image file.
struct Mounted {
    std::unique_ptr<ImageFileDevice> device;
    IVolume* volume = nullptr;
    explicit Mounted(const std::string& image, bool readOnly = false, int sectorSize = 512)
        : device(std::make_unique<ImageFileDevice>(image, sectorSize, !readOnly))
    {
        if (device->Open()) volume = OpenFATVolume(device.get());
    }
    ~Mounted() { Unmount(); }
    void Unmount()
    {
        // The volume works on the raw device pointer, so it is unmounted and deleted before the
        // device is released. Clearing both lets the destructor run harmlessly after an explicit
        // Unmount.
        if (volume) {
            volume->Umount();
            delete volume;
            volume = nullptr;
        }
        device.reset();
    }
    IVolume* operator->() { return volume; }
};

inline bool WriteAll(IVolume* v, const std::string& path, const std::string& data, unsigned disposition = OPEN_ALWAYS)
{
    auto p = P(path);
    void* h = v->CreateFile(p.data(), 0xA0, disposition, 27);
    if (!h) return false;
    bool ok = true;
    size_t off = 0;
    while (ok && off < data.size()) {
        // 150000 bytes go out as chunks of 65536, 65536 and 18928. The high half of the offset
        // stays 0, so data has to be smaller than 4 GiB.
        const int chunk = static_cast<int>(std::min<size_t>(data.size() - off, 65536));
        unsigned low = static_cast<unsigned>(off);
        int high = 0;
        int done = 0;
        // Each chunk sets its own position and must be written in full; a short write ends the
        // loop as a failure.
        ok = v->SetFilePointer(h, &low, &high, 0) == 0 &&
             v->WriteFile(h, const_cast<char*>(data.data() + off), chunk, &done) && done == chunk;
        off += chunk;
    }
    v->CloseFileHandle(h);
    return ok;
}

inline bool ReadAll(IVolume* v, const std::string& path, std::string& data)
{
    auto p = P(path);
    void* h = v->CreateFile(p.data(), 0x80, OPEN_EXISTING, 9);
    if (!h) return false;
    unsigned low = 0, high = 0;
    v->GetFileSize(h, &low, &high);
    // Reads land directly in the string, so its content counts only when the function returns
    // true.
    data.assign(low, '\0');
    size_t off = 0;
    bool ok = true;
    while (ok && off < data.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(data.size() - off, 65536));
        unsigned l = static_cast<unsigned>(off);
        int hi = 0;
        int done = 0;
        ok = v->SetFilePointer(h, &l, &hi, 0) == 0 && v->ReadFile(h, data.data() + off, chunk, &done) && done == chunk;
        off += chunk;
    }
    v->CloseFileHandle(h);
    return ok;
}

struct Listed {
    std::string name;
    _FIND_FILE_DATA record;
};

inline std::vector<Listed> List(IVolume* v, const std::string& dir)
{
    std::vector<Listed> out;
    auto pat = ListPattern(dir);
    _FIND_FILE_DATA rec{};
    void* f = v->FindFirstFile(pat.data(), &rec);
    // An empty list can therefore also mean that the search did not start.
    if (!f) return out;
    do {
        out.push_back({Utf8(rec.cFileName), rec});
        // Cleared so that no field of the previous entry shows through in the next one.
        rec = {};
    } while (v->FindNextFile(f, &rec));
    v->CloseFindHandle(f);
    return out;
}

inline bool Exists(IVolume* v, const std::string& path, _FIND_FILE_DATA* record = nullptr)
{
    auto p = P(path);
    _FIND_FILE_DATA rec{};
    void* f = v->FindFirstFile(p.data(), &rec);
    if (!f) return false;
    v->CloseFindHandle(f);
    // Left untouched when nothing is found.
    if (record) *record = rec;
    return true;
}

// Deterministic bytes.
inline std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // The added 1 makes seed 0 start from state 1, since the shifts below would never leave state
    // 0. Its first state is then 0x42021 and its first byte 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

inline std::string ReadHostFile(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    // A file that cannot be opened reads the same as an empty one.
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline void WriteHostFile(const std::string& path, const std::string& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// What mcopy reads from the image at `path` (mtools path, "::/a/b").
inline bool McopyOut(const std::string& image, const std::string& path, const std::string& hostFile, std::string& data)
{
    // The "::" is added here, so callers pass "/a/b". With -n an existing host file is replaced
    // without a question that would wait for an answer.
    if (Sh("mcopy -n -i " + Quote(image) + " " + Quote("::" + path) + " " + Quote(hostFile)) != 0) return false;
    data = ReadHostFile(hostFile);
    return true;
}

} // namespace fattest
