// libFuzzer target: a frame as a peer would send it, a 4-byte header and a payload. Whatever decodes must
// encode back to the same payload.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "IPCWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    // The header is judged on its own (the server reads it first); the rest is decoded as a
    // payload whatever the header said, so that the fuzzer need not match the two.
    if (!ipcwire::FrameLength(data))
        return 0;
    std::string_view payload(reinterpret_cast<const char*>(data) + 4, size - 4);
    if (std::optional<IPCValue> value = ipcwire::Decode(payload)) {
        std::optional<std::string> again = ipcwire::Encode(*value);
        if (!again || *again != payload)
            abort();
    }
    return 0;
}
