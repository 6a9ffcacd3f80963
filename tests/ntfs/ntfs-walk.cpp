// Walks an NTFS image through the engine and prints one line per entry:
// path, attributes, size, times, SHA-256 of the data. Used by the image tests.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "IVolume.h"
#include "ImageDevice.h"

namespace {
// Joins surrogate pairs before encoding: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, written as four bytes. Looking at s[1] stays inside the string because the terminator
// is not a low surrogate. An unpaired surrogate is kept as a three-byte form.
std::string ToUtf8(const unsigned short* s)
{
    std::string out;
    for (; *s; ++s) {
        unsigned int c = *s;
        if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Counts files that could not be opened or read. The walk goes on past them, and main turns a
// nonzero count into exit code 1.
int failures = 0;

// Reads the data in pieces of up to 1 MiB, so file size does not affect memory use. `path` is
// taken by value because the terminator is added to it. On failure a word takes the place of the
// digest, so the line still appears but cannot match a good one.
std::string Hash(IVolume* v, std::vector<unsigned short> path)
{
    path.push_back(0);
    void* h = v->CreateFile(path.data(), 0x80, 3, 9);
    if (!h) {
        ++failures;
        return "OPEN-FAILED";
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        int done = 0;
        if (!v->ReadFile(h, buf.data(), static_cast<int>(buf.size()), &done)) {
            ++failures;
            v->CloseFileHandle(h);
            EVP_MD_CTX_free(ctx);
            return "READ-FAILED";
        }
        // A successful read of no bytes is the end of the data.
        if (done == 0)
            break;
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(done));
    }
    v->CloseFileHandle(h);
    unsigned char md[32];
    unsigned int mdLen = 0;
    EVP_DigestFinal_ex(ctx, md, &mdLen);
    EVP_MD_CTX_free(ctx);
    // 64 digits and a terminator; each snprintf overwrites the terminator of the one before.
    char hex[65];
    for (int i = 0; i < 32; ++i)
        snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

// `dir` holds its components without a terminator, so a child is made by adding 0xF022 and the
// name. Subdirectories are kept until the listing is finished and its find handle closed, so
// handles do not pile up with depth and a directory's own entries print before those below it.
void Walk(IVolume* v, const std::vector<unsigned short>& dir, const std::string& shown, bool hashes)
{
    std::vector<unsigned short> pattern = dir;
    pattern.push_back(0xF022);
    pattern.push_back('*');
    pattern.push_back(0);
    _FIND_FILE_DATA fd{};
    void* f = v->FindFirstFile(pattern.data(), &fd);
    if (!f)
        return;
    std::vector<std::pair<std::vector<unsigned short>, std::string>> subdirs;
    do {
        std::string name = ToUtf8(fd.cFileName);
        std::vector<unsigned short> child = dir;
        child.push_back(0xF022);
        for (unsigned short* p = fd.cFileName; *p; ++p)
            child.push_back(*p);
        unsigned long long size = (static_cast<unsigned long long>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        long long mtime = FileTimeToUnixSeconds(fd.ftLastWriteTime);
        bool isDir = fd.dwFileAttributes & 0x10;
        std::string path = shown + "/" + name;
        printf("%s\t%s\t%llu\t%lld\t%s\t%s\n", path.c_str(), isDir ? "d" : "f", isDir ? 0ULL : size, mtime,
               ToUtf8(fd.cAlternateFileName).c_str(), (!isDir && hashes) ? Hash(v, child).c_str() : "-");
        if (isDir)
            subdirs.push_back({child, path});
        // Clears the last entry's fields, such as a short name, so they cannot carry over into the
        // next line.
        fd = _FIND_FILE_DATA{};
    } while (v->FindNextFile(f, &fd));
    v->CloseFindHandle(f);
    for (auto& s : subdirs)
        Walk(v, s.first, s.second, hashes);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: ntfs-walk IMAGE [SECTOR_SIZE [--no-data]]\n");
        return 2;
    }
    ImageDevice dev(argv[1], argc > 2 ? atoi(argv[2]) : 512);
    if (!dev.Open()) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    IVolume* v = OpenNtfsVolume(&dev);
    if (!v) {
        fprintf(stderr, "not mounted\n");
        return 3;
    }
    unsigned short label[64] = {0};
    if (v->GetVolLabel(label, 64))
        fprintf(stderr, "label: %s\n", ToUtf8(label).c_str());
    // A third argument of any text turns hashing off. The label goes to stderr, which leaves only
    // entry lines on stdout.
    Walk(v, {}, "", argc < 4);
    v->Umount();
    delete v;
    return failures ? 1 : 0;
}
