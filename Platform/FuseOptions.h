#pragma once
#include <string>
#include <string_view>
#include <vector>

// The FUSE command line of a mount. libfuse on Linux refuses the macOS options (local,
// noappledouble, volname, fstypename): the type name becomes "subtype=" (the mount table
// shows fuse.NTFS and so on) and the device node "fsname=".
namespace platform {

struct FuseMountRequest {
    const char* programName = nullptr;
    const char* mountPoint = nullptr;
    const char* typeName = nullptr;
    const char* deviceNode = nullptr;
    bool readOnly = false;
};

// Escapes ',' and '\' so that a value can never end its option and start another.
std::string EscapeFuseOptionValue(std::string_view value);

std::vector<std::string> BuildFuseArguments(const FuseMountRequest& request);

}  // namespace platform
