#pragma once
#include <string>
#include <string_view>

// Helpers on FUSE paths (absolute, "/" separated, no trailing "/" except the root).
namespace BridgePath {

// The text before the last "/", or "/" for an entry of the root.
std::string ParentOf(std::string_view path);
// The text after the last "/".
std::string LastName(std::string_view path);
// True when `path` is `top` itself or lies below it.
bool IsSameOrBelow(std::string_view path, std::string_view top);
// `path` (same as or below `from`) with the `from` part replaced by `to`.
std::string Rebase(std::string_view path, std::string_view from, std::string_view to);
// `directory` joined with `name`, without doubling the root's "/".
std::string Join(std::string_view directory, std::string_view name);

} // namespace BridgePath
