// Compress then decompress: every kind of data comes back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "Lznt1Support.h"

namespace {

// Three equal kinds in a row: n / 3 bytes of text, n / 3 random bytes, and zeros up to n. With n =
// 12288 each part is exactly one 4,096-byte chunk; with n = 65536 the parts meet at 21845 and
// 43690, inside chunks, so single chunks hold two kinds of data.
Bytes Mixed(size_t n) {
    Bytes b = TextBytes(n / 3, 5);
    Bytes r = RandomBytes(n / 3, 6);
    b.insert(b.end(), r.begin(), r.end());
    b.resize(n, 0);
    return b;
}

struct Row {
    const char* name;
    Bytes input;
    unsigned short engine;
};

TEST(Lznt1RoundTrip, DataComesBackUnchanged) {
    const Row rows[] = {
        {"random 64 KiB", RandomBytes(65536, 1), COMPRESSION_ENGINE_STANDARD},
        {"text 64 KiB", TextBytes(65536, 2), COMPRESSION_ENGINE_STANDARD},
        {"zeros 64 KiB", Bytes(65536, 0), COMPRESSION_ENGINE_STANDARD},
        {"mixed 64 KiB", Mixed(65536), COMPRESSION_ENGINE_STANDARD},
        {"ones 64 KiB", Bytes(65536, 0xFF), COMPRESSION_ENGINE_STANDARD},
        {"one byte", Bytes{0x41}, COMPRESSION_ENGINE_STANDARD},
        {"two bytes", Bytes{0x00, 0x00}, COMPRESSION_ENGINE_STANDARD},
        {"three zero bytes", Bytes(3, 0), COMPRESSION_ENGINE_STANDARD},
        {"text 4095", TextBytes(4095, 3), COMPRESSION_ENGINE_STANDARD},
        {"text 4097", TextBytes(4097, 4), COMPRESSION_ENGINE_STANDARD},
        {"random 10000", RandomBytes(10000, 5), COMPRESSION_ENGINE_STANDARD},
        {"text 16 KiB maximum", TextBytes(16384, 6), COMPRESSION_ENGINE_MAXIMUM},
        {"random 8 KiB maximum", RandomBytes(8192, 7), COMPRESSION_ENGINE_MAXIMUM},
        {"mixed 12 KiB maximum", Mixed(12288), COMPRESSION_ENGINE_MAXIMUM},
        {"zeros 4 KiB maximum", Bytes(4096, 0), COMPRESSION_ENGINE_MAXIMUM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Room for every chunk stored raw.
        size_t room = (row.input.size() + 4095) / 4096 * 4098 + 2;
        // The engine bits are ORed onto the format in one 16-bit value. The room is counted in
        // started chunks: 4,097 bytes make two, so 2 * 4098 + 2 = 8198.
        CompressResult c = CompressWith(COMPRESSION_FORMAT_LZNT1 | row.engine, row.input, room);
        // An all-zero input gets its own status, but its stream is complete and must decompress
        // like the others, so both statuses go on to the same checks below.
        bool allZero = std::all_of(row.input.begin(), row.input.end(), [](unsigned char b) { return b == 0; });
        ASSERT_EQ(c.status, allZero ? ERROR_ALL_ZERO_DATA : ERROR_SUCCESS);

        // The output is exactly as large as the input and prefilled with 0xEE, so zeros in the
        // result were written by the decompressor and not left there by the buffer.
        DecompressResult d = DecompressInto(c.stream, row.input.size());
        ASSERT_EQ(d.status, ERROR_SUCCESS);
        EXPECT_EQ(d.finalSize, row.input.size());
        EXPECT_EQ(d.output, row.input);
    }
}

// The format without engine bits selects the standard engine. 40,000 bytes exceed the raw worst
// case of 8 * 4098 + 2 = 32786, so neither call can fail for lack of room. Equal sizes are
// accepted for the maximum engine; only a larger stream fails.
TEST(Lznt1RoundTrip, TextShrinksAndMaximumIsNoWorseThanStandard) {
    Bytes text = TextBytes(32768, 9);
    CompressResult standard = CompressWith(COMPRESSION_FORMAT_LZNT1, text, 40000);
    CompressResult maximum = CompressWith(COMPRESSION_FORMAT_LZNT1 | COMPRESSION_ENGINE_MAXIMUM, text, 40000);
    ASSERT_EQ(standard.status, ERROR_SUCCESS);
    ASSERT_EQ(maximum.status, ERROR_SUCCESS);
    EXPECT_LT(standard.stream.size(), text.size() / 2);
    EXPECT_LE(maximum.stream.size(), standard.stream.size());
}

// Calls RtlCompressBuffer directly, because CompressWith makes a new workspace for each call and
// would hide anything carried over. The 0xFF fill means that even the first buffer starts from a
// workspace that was never cleared.
TEST(Lznt1RoundTrip, StaleWorkspaceFromAnotherBufferIsHarmless) {
    unsigned int wsSize = 0, fragment = 0;
    ASSERT_EQ(RtlGetCompressionWorkSpaceSize(COMPRESSION_FORMAT_LZNT1, &wsSize, &fragment), ERROR_SUCCESS);
    Bytes workspace(wsSize, 0xFF);
    // The second buffer is compressed with buckets still full of the first one's positions.
    for (const Bytes& input : {TextBytes(65536, 20), TextBytes(65536, 21), Mixed(30000), RandomBytes(40000, 3)}) {
        Bytes out(70000);
        unsigned int final = 0;
        ASSERT_EQ(RtlCompressBuffer(COMPRESSION_FORMAT_LZNT1, input.data(), static_cast<unsigned int>(input.size()),
                                    out.data(), static_cast<unsigned int>(out.size()), 4096, &final,
                                    workspace.data()),
                  ERROR_SUCCESS);
        // Cut to the counted bytes, so the decompressor has to stop at the end of its input
        // without an end mark.
        out.resize(final);
        DecompressResult d = DecompressInto(out, input.size());
        ASSERT_EQ(d.status, ERROR_SUCCESS);
        EXPECT_EQ(d.output, input);
    }
}

// The counted size leaves out the end mark, so the second call has no byte to spare after its last
// chunk. It must still succeed and give the same stream, which shows that the end mark is
// optional.
TEST(Lznt1RoundTrip, CompressedOutputThatFitsExactlyIsAccepted) {
    Bytes text = TextBytes(8192, 12);
    CompressResult roomy = CompressWith(COMPRESSION_FORMAT_LZNT1, text, 9000);
    ASSERT_EQ(roomy.status, ERROR_SUCCESS);
    CompressResult exact = CompressWith(COMPRESSION_FORMAT_LZNT1, text, roomy.stream.size());
    ASSERT_EQ(exact.status, ERROR_SUCCESS);
    EXPECT_EQ(exact.stream, roomy.stream);
}

} // namespace
