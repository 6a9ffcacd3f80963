/*
 * Shared ground for the namespace tests: path conversion between UTF-8 and 16-bit engine units, a
 * shell runner, and a test fixture around one image. A test formats with Make, mounts with Mount
 * or MountFaulty, drives the volume through the small path helpers, and calls Unmount before the
 * image is judged. The helpers work on m_volume without checking it, so a successful mount must
 * come first. The image outlives Unmount, so one test can mount it repeatedly, and TearDown
 * removes it with its directory.
 */
#pragma once
// A fresh mkntfs image per test, mounted writable through the engine, and helpers that speak
// engine paths; after unmount the ntfs-3g tools judge the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FaultDevice.h"
#include "IVolume.h"
#include "ImageDevice.h"
#include "NTFSVolumeWapper.h"

using Units = std::vector<unsigned short>;

// UTF-8 to an engine path: "/" becomes the engine separator.
inline Units EnginePath(const std::string& utf8)
{
    Units out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        unsigned int cp = c, extra = 0;
        // The lead byte gives the first bits and the number of bytes to follow. For C3 A9, cp
        // starts as 3 with one extra byte, and (3 << 6) | 0x29 gives 0xE9.
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        // The size check stops a sequence cut off by the end of the string from reading past it.
        for (unsigned int k = 1; k <= extra && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += 1 + extra;
        if (cp == '/') {
            out.push_back(kEnginePathSeparator);
        } else if (cp >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which
            // gives 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<unsigned short>(cp));
        }
    }
    // Callers pass only data(), without a length, so the zero has to mark the end.
    out.push_back(0);
    return out;
}

// The way back, for a zero-terminated name: 0xE9 is below 0x800 and becomes the two bytes C3 A9.
inline std::string Narrow(const unsigned short* s)
{
    std::string out;
    for (; *s; ++s) {
        unsigned int c = *s;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Returns standard output only, so a command whose errors matter must add 2>&1. The exit status is
// dropped, and a failed popen gives empty text.
inline std::string Shell(const std::string& cmd)
{
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        // Appending by length keeps zero bytes, which binary output such as a dumped bitmap
        // contains.
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        pclose(p);
    }
    return text;
}

class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v mkntfs >/dev/null && command -v ntfsls >/dev/null") != 0)
            GTEST_SKIP() << "ntfs-3g tools are not installed";
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char dir[] = "/tmp/ntfs-namespace-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_image = m_dir + "/volume.img";
    }
    void TearDown() override
    {
        // A failed ASSERT can leave the volume mounted; it is closed before its image is deleted.
        Unmount();
        // m_dir is still empty when SetUp skipped the test.
        if (!m_dir.empty())
            std::system(("rm -rf " + m_dir).c_str());
    }
    bool Make(int sizeMb, int cluster = 4096, int sector = 512)
    {
        std::string cmd = "truncate -s " + std::to_string(sizeMb) + "M " + m_image + " && mkntfs -q -F -f -c " +
                          std::to_string(cluster) + " -s " + std::to_string(sector) + " " + m_image +
                          " >/dev/null 2>&1";
        // Kept so that later mounts open the device with the sector size the image was formatted
        // with.
        m_sector = sector;
        return std::system(cmd.c_str()) == 0;
    }
    IVolume* Mount()
    {
        // Replaces, and so destroys, any earlier device; a volume still open on that one must go
        // through Unmount first.
        m_device = std::make_unique<ImageDevice>(m_image, m_sector, true);
        if (!m_device->Open())
            return nullptr;
        m_volume = OpenNtfsVolume(m_device.get());
        return m_volume;
    }
    // The volume goes before the device it was opened on. With nothing mounted this returns true,
    // so calling it again is harmless.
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
    // The volume again, on a device whose writes the test can fail, drop or keep volatile.
    FaultDevice* MountFaulty()
    {
        auto device = std::make_unique<FaultDevice>(m_image, m_sector, true);
        // Taken before the move empties `device`. m_device stays the owner, so the returned
        // pointer is valid only until Unmount.
        FaultDevice* raw = device.get();
        if (!device->Open())
            return nullptr;
        m_device = std::move(device);
        m_volume = OpenNtfsVolume(m_device.get());
        return m_volume ? raw : nullptr;
    }
    // The names ntfs-3g lists in `dir`, without "." and "..".
    std::set<std::string> OracleNames(const std::string& dir)
    {
        std::set<std::string> out;
        // With 2>&1 an error message ends up in the set as a name, so a comparison with the
        // expected names fails.
        std::string ls = Shell("ntfsls -p " + dir + " " + m_image + " 2>&1");
        size_t pos = 0;
        while (pos < ls.size()) {
            size_t end = ls.find('\n', pos);
            std::string line = ls.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (!line.empty() && line != "." && line != "..")
                out.insert(line);
            pos = end == std::string::npos ? ls.size() : end + 1;
        }
        return out;
    }
    CNTFSVolume* Engine() { return static_cast<CNTFSVolumeWapper*>(m_volume)->GetVolume(); }
    // Read it straight after the failing call and before Unmount, since it asks the mounted
    // engine.
    unsigned int LastError() { return Engine()->GetLastError(); }

    bool Mkdir(const std::string& p)
    {
        Units u = EnginePath(p);
        return m_volume->CreateDirectory(u.data(), FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    bool Create(const std::string& p)
    {
        Units u = EnginePath(p);
        void* h = m_volume->CreateFile(u.data(), FILE_ATTRIBUTE_ARCHIVE, CREATE_NEW, ACCESS_READ | ACCESS_WRITE);
        if (!h)
            return false;
        // Closed at once: the file stays empty and no handle is open at Unmount.
        m_volume->CloseFileHandle(h);
        return true;
    }
    bool Unlink(const std::string& p)
    {
        Units u = EnginePath(p);
        return m_volume->DeleteFile(u.data()) != 0;
    }
    bool Rmdir(const std::string& p)
    {
        Units u = EnginePath(p);
        return m_volume->RemoveDirectory(u.data()) != 0;
    }
    bool Rename(const std::string& p, const std::string& name)
    {
        Units u = EnginePath(p), n = EnginePath(name);
        return m_volume->RenameFile(u.data(), n.data()) != 0;
    }
    bool Move(const std::string& p, const std::string& dir)
    {
        Units u = EnginePath(p), d = EnginePath(dir);
        return m_volume->MoveFileTo(u.data(), d.data()) != 0;
    }
    // 0 and the find record, or the engine's error.
    unsigned int Stat(const std::string& p, _FIND_FILE_DATA* data = nullptr)
    {
        _FIND_FILE_DATA local{};
        Units u = EnginePath(p);
        // The caller's record is optional; without one the result lands in `local` and only the
        // code counts.
        void* h = m_volume->FindFirstFile(u.data(), data ? data : &local);
        if (!h)
            return LastError();
        m_volume->CloseFindHandle(h);
        return 0;
    }
    std::vector<std::string> List(const std::string& dir)
    {
        std::vector<std::string> names;
        _FIND_FILE_DATA data{};
        Units u = EnginePath(dir == "/" ? "/*" : dir + "/*");
        void* h = m_volume->FindFirstFile(u.data(), &data);
        // A search that cannot start also yields an empty list, so callers compare sizes or names.
        if (!h)
            return names;
        // FindFirstFile has already filled in the first entry, so it is stored before asking for
        // the next.
        do
            names.push_back(Narrow(data.cFileName));
        while (m_volume->FindNextFile(h, &data));
        m_volume->CloseFindHandle(h);
        return names;
    }
    // Every check of the oracle tools; empty when all pass (or, said so, when they are absent).
    std::string OracleProblems()
    {
        const std::string check = TW_ORACLE_TOOLS "/check-volume";
        if (access(check.c_str(), X_OK) != 0) {
            std::cout << "note: no " << check << ": the volume is not judged by the other tools\n";
            return "";
        }
        std::string out = Shell(check + " ntfs " + m_image + " 2>&1");
        std::string bad;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            // Anything not starting with PASS counts as a problem, including messages from
            // standard error.
            if (line.rfind("PASS", 0) != 0 && !line.empty())
                bad += line + "\n";
            pos = end == std::string::npos ? out.size() : end + 1;
        }
        return bad;
    }

    std::string m_dir, m_image;
    int m_sector = 512;
    std::unique_ptr<ImageDevice> m_device;
    // Owned by hand: Unmount deletes it and sets it back to null.
    IVolume* m_volume = nullptr;
};
