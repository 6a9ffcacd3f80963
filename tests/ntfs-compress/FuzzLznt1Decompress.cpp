// libFuzzer target: any stream must decompress or fail with 605 inside its buffers, and what
// decompresses must survive a compress/decompress round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/Errors.h"
#include "Compress/compress.h"
#include "Compress/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // The first two bytes choose the output size (up to a 64 KiB compression unit).
    size_t outSize = (data[0] | (data[1] << 8)) & 0xFFFF;
    std::vector<unsigned char> stream(data + 2, data + size);
    std::vector<unsigned char> out(outSize);
    unsigned int final = 0;
    unsigned int r = RtlDecompressBuffer(COMPRESSION_FORMAT_LZNT1, out.data(), static_cast<unsigned int>(outSize),
                                         stream.data(), static_cast<unsigned int>(stream.size()), &final);
    if (r != ERROR_SUCCESS) {
        if (r != ERROR_BAD_COMPRESSION_BUFFER)
            abort();
        return 0;
    }
    if (final > outSize)
        abort();

    std::vector<unsigned char> workspace(_LZNT1_STANDARD_WORKSPACE);
    std::vector<unsigned char> packed((final + 4095) / 4096 * 4098 + 2);
    unsigned int packedSize = 0;
    r = RtlCompressBuffer(COMPRESSION_FORMAT_LZNT1, out.data(), final, packed.data(),
                          static_cast<unsigned int>(packed.size()), 4096, &packedSize, workspace.data());
    if (r != ERROR_SUCCESS && r != ERROR_ALL_ZERO_DATA)
        abort();
    if (final == 0)
        return 0;
    packed.resize(packedSize);
    std::vector<unsigned char> back(final);
    unsigned int backSize = 0;
    r = RtlDecompressBuffer(COMPRESSION_FORMAT_LZNT1, back.data(), final, packed.data(), packedSize, &backSize);
    if (r != ERROR_SUCCESS || backSize != final || std::memcmp(back.data(), out.data(), final) != 0)
        abort();
    return 0;
}
