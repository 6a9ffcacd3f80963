/*
 * Splits, compares and rebuilds paths purely as text, without touching the file system or
 * resolving "." and "..".
 */
#include "BridgePath.h"

namespace BridgePath {

std::string ParentOf(std::string_view path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

std::string LastName(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsSameOrBelow(std::string_view path, std::string_view top)
{
    if (top == "/")
        return !path.empty() && path[0] == '/';
    if (path.size() < top.size() || path.substr(0, top.size()) != top)
        return false;
    // The character after the prefix decides: "/ab" is not below "/a", but "/a/b" is.
    return path.size() == top.size() || path[top.size()] == '/';
}

std::string Rebase(std::string_view path, std::string_view from, std::string_view to)
{
    // IsSameOrBelow(path, from) must hold: "/a/x" from "/a" to "/b" keeps "/x" and gives "/b/x".
    std::string result(to);
    result.append(path.substr(from.size()));
    return result;
}

std::string Join(std::string_view directory, std::string_view name)
{
    std::string result(directory);
    if (result.empty() || result.back() != '/')
        result.push_back('/');
    result.append(name);
    return result;
}

} // namespace BridgePath
