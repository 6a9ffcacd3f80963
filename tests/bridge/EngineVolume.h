#pragma once
// A fresh volume of one of the product's engines: made by the formatting tools in a temporary
// folder, opened by the engine over the image and served through FUSE from the test process.
#include <memory>
#include <ostream>
#include <string>

#include "CStorageDevice.h"
#include "FuseMount.h"
#include "IVolume.h"

struct EngineKind {
    const char* name;
    const char* format;  // shell command; %s is the image
    IVolume* (*open)(IStorageDevice*);
    long long bytes;
    const char* check;  // shell command of the other systems' tools that checks the image; %s is the image
};

inline void PrintTo(const EngineKind& kind, std::ostream* out) { *out << kind.name; }

// FAT16, FAT32, exFAT and NTFS as their formatting tools make them.
extern const EngineKind kEngineKinds[4];

class EngineVolume {
public:
    explicit EngineVolume(const EngineKind& kind) : m_kind(kind) {}
    ~EngineVolume();
    EngineVolume(const EngineVolume&) = delete;
    EngineVolume& operator=(const EngineVolume&) = delete;

    // Makes the image with the kind's command, or with `format` (%s is the image) of `bytes`.
    bool Make(const char* format = nullptr, long long bytes = 0);
    // Opens the image with the engine and serves it through FUSE.
    bool Mount(bool readOnly = false);
    // Ends the FUSE mount, unmounts the engine's volume and closes the device; true when every
    // step succeeded. Mount may follow again.
    bool Close();
    // Runs the kind's check on the image (closed first); true when it finds nothing, with its
    // output in `report`.
    bool Check(std::string& report);

    std::string P(const std::string& relative) const;
    const std::string& Image() const { return m_image; }
    const std::string& Work() const { return m_work; }
    IVolume* Volume() const { return m_volume; }

private:
    EngineKind m_kind;
    std::string m_work, m_image;
    std::unique_ptr<CStorageDevice> m_device;
    IVolume* m_volume = nullptr;
    std::unique_ptr<FuseMount> m_mount;
};
