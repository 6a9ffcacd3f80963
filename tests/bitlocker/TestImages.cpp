/*
 * Unpacks the archive of BitLocker images into a new temp folder and reads images.conf there for
 * each image's passwords, UUID and checksum. The first call that needs an image builds the one
 * State through Get(), and its destructor removes the folder when the program ends. If the archive
 * is absent or does not unpack, the list stays empty and Find() returns null, which the tests take
 * as a reason to skip. The list does not change once built, so pointers from Find() hold until the
 * program ends.
 */
#include "TestImages.h"

#include <unistd.h>

#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string Archive() { return std::string(TW_TEST_DATA) + "/bitlocker/bitlocker-images.tar.xz"; }

struct State {
    std::string dir;
    std::vector<BitLockerImage> images;
    State()
    {
        if (!fs::exists(Archive()))
            return;
        char tmpl[] = "/tmp/tw-bitlocker-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        // Set before tar runs, so the destructor also removes a folder that was only partly
        // unpacked.
        dir = tmpl;
        std::string cmd = "tar xJSf '" + Archive() + "' -C '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            return;
        std::ifstream conf(dir + "/images.conf");
        std::string line;
        BitLockerImage* cur = nullptr;
        while (std::getline(conf, line)) {
            if (line.size() > 2 && line.front() == '[') {
                images.push_back({});
                // push_back may move the elements, so the pointer is taken anew for each section.
                cur = &images.back();
                cur->name = line.substr(1, line.size() - 2);
                cur->path = dir + "/" + cur->name + ".img";
                cur->sectorSize = cur->name.find("-4k") != std::string::npos ? 4096 : 512;
                continue;
            }
            // The first equals sign splits the line, so a value may hold more of them. Lines ahead
            // of the first section are passed over.
            auto eq = line.find('=');
            if (!cur || eq == std::string::npos)
                continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "PW")
                cur->password = value;
            else if (key == "RP")
                cur->recovery = value;
            else if (key == "UUID")
                cur->uuid = value;
            else if (key == "SHA256SUM")
                cur->sha256 = value;
        }
    }
    ~State()
    {
        if (!dir.empty()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
};

State& Get()
{
    static State state;
    return state;
}

}  // namespace

const std::vector<BitLockerImage>& TestImages::All() { return Get().images; }

const BitLockerImage* TestImages::Find(const std::string& name)
{
    for (const auto& image : All())
        if (image.name == name)
            return &image;
    return nullptr;
}

const std::vector<std::string>& TestImages::VolumeNames()
{
    static const std::vector<std::string> names = {"bitlk-aes-cbc-128", "bitlk-aes-cbc-elephant-128",
                                                   "bitlk-aes-xts-128", "bitlk-aes-xts-128-4k",
                                                   "bitlk-togo-aes-xts-128"};
    return names;
}

std::string TestImages::TestName(const std::string& name)
{
    std::string n = name;
    for (char& c : n)
        if (c == '-')
            c = '_';
    return n;
}

std::string TestImages::SkipReason() { return "BitLocker test images not found at " + Archive(); }

const std::string& TestImages::TempDir() { return Get().dir; }

std::string TestImages::Copy(const BitLockerImage& image)
{
    static int counter = 0;
    std::string target = Get().dir + "/copy-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".img";
    // Runs of zeros become holes in the copy, so they take no disk space.
    std::string cmd = "cp --sparse=always '" + image.path + "' '" + target + "'";
    return std::system(cmd.c_str()) == 0 ? target : std::string();
}
