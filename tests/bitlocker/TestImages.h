#pragma once
// The Windows-made BitLocker volumes of tests/data, unpacked once per test program.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

struct BitLockerImage {
    std::string name;
    std::string path;  // unpacked, read-only use
    std::string password;
    std::string recovery;
    std::string uuid;
    std::string sha256;
    int sectorSize = 512;
};

class TestImages {
public:
    // Empty when the test data is absent.
    static const std::vector<BitLockerImage>& All();
    static const BitLockerImage* Find(const std::string& name);
    static std::string SkipReason();
    // A fresh writable copy in the temp folder; removed by the caller.
    static std::string Copy(const BitLockerImage& image);
    static const std::string& TempDir();
    // The five volumes every per-volume test runs on, and a test name made of a volume's name.
    static const std::vector<std::string>& VolumeNames();
    static std::string TestName(const std::string& name);
};
