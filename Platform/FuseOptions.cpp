#include "FuseOptions.h"

namespace platform {

std::string EscapeFuseOptionValue(std::string_view value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == ',' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::vector<std::string> BuildFuseArguments(const FuseMountRequest& request)
{
    std::vector<std::string> args;
    args.emplace_back(request.programName && *request.programName ? request.programName : "stelvane");
    args.emplace_back("-s");  // every request is served on one thread
    std::string mountPoint = request.mountPoint ? request.mountPoint : "";
    if (!mountPoint.empty() && mountPoint[0] == '-')
        mountPoint.insert(0, "./");  // never read as an option
    args.push_back(mountPoint);
    auto option = [&args](std::string text) {
        args.emplace_back("-o");
        args.push_back(std::move(text));
    };
    option("allow_other");
    option("kernel_cache");
    option("auto_cache");
    if (request.readOnly)
        option("ro");
    if (request.typeName && *request.typeName)
        option("subtype=" + EscapeFuseOptionValue(request.typeName));
    if (request.deviceNode && *request.deviceNode)
        option("fsname=" + EscapeFuseOptionValue(request.deviceNode));
    option("big_writes");
    option("default_permissions");
    // st_ino (in stat and in listings) is the file's own number, not the FUSE node's, which
    // changes whenever the kernel forgets the node.
    option("use_ino");
    return args;
}

}  // namespace platform
