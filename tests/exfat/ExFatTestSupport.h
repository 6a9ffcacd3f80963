#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "IStorageDevice.h"
#include "ImageFileDevice.h"
#include "IVolume.h"

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult RunCommand(const std::string& command);
bool HaveTool(const char* name);
std::string InspectTool();  // the independent exFAT reader, or "" when absent

// mkfs.exfat on a fresh sparse image; false when the tool failed.
bool MakeExfatImage(const std::string& path, uint64_t bytes, const std::string& cluster, const std::string& label = "");

std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Pattern(size_t size, unsigned seed);

// Engine path of a UTF-8 path ("/" becomes the separator), as the bridge makes it.
std::vector<unsigned short> EnginePath(const std::string& utf8);
std::string NameUtf8(const unsigned short* name);

// A mounted volume over an image, unmounted and closed when it goes.
struct Mounted {
    explicit Mounted(const std::string& image, bool readOnly = false, int sectorSize = 512);
    ~Mounted();
    void Unmount();
    ImageFileDevice device;
    IVolume* volume = nullptr;
};

// IVolume helpers by UTF-8 path.
bool WriteWhole(IVolume* v, const std::string& path, const std::vector<uint8_t>& data, uint64_t offset = 0);
bool ReadWhole(IVolume* v, const std::string& path, std::vector<uint8_t>* data);
bool Exists(IVolume* v, const std::string& path, _FIND_FILE_DATA* record = nullptr);
std::vector<std::string> List(IVolume* v, const std::string& dir);

// Oracle checks of an unmounted image.
std::string FsckOutput(const std::string& image, bool* clean);
// fsck.exfat always; the slower independent reader when `inspect` asks for it. Test failures on
// whatever either finds.
void ExpectOraclesClean(const std::string& image, bool inspect = false);
bool InspectClean(const std::string& image, std::string* output, bool requireClean = true);
bool InspectCat(const std::string& image, const std::string& path, std::vector<uint8_t>* data);
// exfat-inspect's SHA-256 of every file, keyed by "/path".
std::map<std::string, std::string> InspectManifest(const std::string& image);
std::string Sha256Hex(const std::vector<uint8_t>& data);
