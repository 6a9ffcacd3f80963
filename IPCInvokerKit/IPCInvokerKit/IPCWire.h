#pragma once
// The wire format. One call per connection: the client sends one frame, the server answers one.
// Frame: a u32 little-endian payload length (1 to 1 MiB), then the payload, which is exactly one
// value:
//   'N' null   'F' false   'T' true   'I' int64 LE   'D' double (IEEE 754, LE)
//   'S' u32 LE byte count + UTF-8   'A' u32 LE count + that many values
// Arrays nest at most 8 deep (the outermost counts as 1).
// Request: A[entry point, message], the entry point "__remoteInvoke:" or
// "__remoteInvokeWithReturnValue:" and the message A[class name, identifier or N, selector,
// arguments array or N]. Reply: the result (N for __remoteInvoke: once the method has run).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "IPCValue.h"

namespace ipcwire {

constexpr uint32_t kMaxFrame = 1u << 20;
constexpr int kMaxDepth = 8;
constexpr char kRemoteInvoke[] = "__remoteInvoke:";
constexpr char kRemoteInvokeWithReturnValue[] = "__remoteInvokeWithReturnValue:";

// The payload of `value`; nullopt when it cannot travel (too deep, a string that is not UTF-8,
// or more than kMaxFrame bytes).
std::optional<std::string> Encode(const IPCValue& value);
// The whole frame: length and payload.
std::optional<std::string> EncodeFrame(const IPCValue& value);

// The one value that fills `payload` exactly; nullopt for anything malformed: unknown tag,
// truncated, trailing bytes, invalid UTF-8, nesting past kMaxDepth.
std::optional<IPCValue> Decode(std::string_view payload);

// The payload length a frame header announces; nullopt when outside 1..kMaxFrame.
std::optional<uint32_t> FrameLength(const unsigned char header[4]);

bool IsValidUtf8(std::string_view text);

}  // namespace ipcwire
