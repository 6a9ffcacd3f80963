// Fixed streams: the byte layouts the codec settles, and the dispatch's answers per format.
#include <gtest/gtest.h>

#include <algorithm>

#include "Lznt1Support.h"

namespace {

// The header is 0xB003, low byte first: its low 12 bits hold the chunk's whole length less 3, here
// 6 - 3. Flag byte 0x02 says one literal, then one token. Token 0x0FFC copies 0xFFC + 3 = 4095
// bytes from displacement 1, which with the literal zero makes 4,096.
TEST(Lznt1Vectors, ZeroChunkCompressesToSixBytesAndReportsAllZero) {
    CompressResult r = CompressWith(COMPRESSION_FORMAT_LZNT1, Bytes(4096, 0), 64);
    EXPECT_EQ(r.status, ERROR_ALL_ZERO_DATA);
    EXPECT_EQ(r.stream, (Bytes{0x03, 0xB0, 0x02, 0x00, 0xFC, 0x0F}));
    // The end mark follows when there is room and is not counted.
    EXPECT_EQ(r.whole[6], 0x00);
    EXPECT_EQ(r.whole[7], 0x00);
    // CompressWith fills the buffer with 0xEE, so this byte shows that nothing was written after
    // the two-byte end mark.
    EXPECT_EQ(r.whole[8], 0xEE);
}

// Six bytes of stream leave one byte free. Half an end mark must not be written, and the missing
// mark is no error.
TEST(Lznt1Vectors, EndMarkOnlyWhenTwoBytesAreLeft) {
    CompressResult r = CompressWith(COMPRESSION_FORMAT_LZNT1, Bytes(4096, 0), 7);
    EXPECT_EQ(r.status, ERROR_ALL_ZERO_DATA);
    EXPECT_EQ(r.stream.size(), 6u);
    EXPECT_EQ(r.whole[6], 0xEE);
}

// A token copies at least three bytes, so input without a repeated triple offers no match. As
// literals the chunk would take 4,096 bytes plus 512 flag bytes, so it is stored raw instead.
// Header 0x3FFF has the top bit clear for raw data and holds 4098 - 3 in its low 12 bits.
TEST(Lznt1Vectors, IncompressibleChunkIsStoredRaw) {
    Bytes input = NoRepeatedTriples(4096);
    // The generator returns early when it reaches a dead end, so the length is checked before it
    // is relied on.
    ASSERT_EQ(input.size(), 4096u);
    for (unsigned short engine : {COMPRESSION_ENGINE_STANDARD, COMPRESSION_ENGINE_MAXIMUM}) {
        CompressResult r = CompressWith(COMPRESSION_FORMAT_LZNT1 | engine, input, 8192);
        ASSERT_EQ(r.status, ERROR_SUCCESS) << engine;
        ASSERT_EQ(r.stream.size(), 4098u);
        EXPECT_EQ(r.stream[0], 0xFF);
        EXPECT_EQ(r.stream[1], 0x3F);
        EXPECT_TRUE(std::equal(input.begin(), input.end(), r.stream.begin() + 2));
    }
}

// Sixteen raw chunks take 16 * 4098 = 65568 bytes, 32 more than the output holds, and the whole
// call fails.
TEST(Lznt1Vectors, SixteenRawChunksDoNotFitInSixtyFourKiB) {
    Bytes input = NoRepeatedTriples(16 * 4096);
    ASSERT_EQ(input.size(), 16u * 4096);
    EXPECT_EQ(CompressWith(COMPRESSION_FORMAT_LZNT1, input, 65536).status, ERROR_INSUFFICIENT_BUFFER);
    // Fifteen chunks fit; the sixteenth needs 4,098 bytes with 4,066 left.
    EXPECT_EQ(CompressWith(COMPRESSION_FORMAT_LZNT1, Bytes(input.begin(), input.begin() + 15 * 4096), 65536).status,
              ERROR_SUCCESS);
}

// Each chunk after the first starts at a multiple of 4,096 in the output, however little the one
// before it produced. Here the first yields 100 bytes and the second starts at 4096, so the final
// size is 4096 + 300.
TEST(Lznt1Vectors, ShortChunkIsFollowedByZerosUpToTheNextChunkMark) {
    Bytes first = TextBytes(100, 1), second = TextBytes(300, 2);
    Bytes stream = CompressWith(COMPRESSION_FORMAT_LZNT1, first, 4098).stream;
    Bytes tail = CompressWith(COMPRESSION_FORMAT_LZNT1, second, 4098).stream;
    ASSERT_LT(stream.size(), 100u); // really compressed
    // The counted streams carry no end mark, so they can be joined directly; a mark between them
    // would end decoding after the first.
    stream.insert(stream.end(), tail.begin(), tail.end());

    DecompressResult r = DecompressInto(stream, 8192);
    ASSERT_EQ(r.status, ERROR_SUCCESS);
    EXPECT_EQ(r.finalSize, 4096u + 300);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), r.output.begin()));
    EXPECT_TRUE(std::all_of(r.output.begin() + 100, r.output.begin() + 4096, [](unsigned char c) { return c == 0; }));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), r.output.begin() + 4096));
}

TEST(Lznt1Vectors, DisplacementMustStayInsideTheChunk) {
    // flag 0x10: four literals "abcd", then a token of length 3 at displacement 4 or 5.
    Bytes ok{0x06, 0xB0, 0x10, 'a', 'b', 'c', 'd', 0x00, 0x30};
    // At position 4 the token's top 4 bits hold the displacement less 1 and the low 12 the length
    // less 3. 0x3000 is thus displacement 4, the first byte of the chunk, and 0x4000 is
    // displacement 5, one byte before it.
    Bytes tooFar{0x06, 0xB0, 0x10, 'a', 'b', 'c', 'd', 0x00, 0x40};
    DecompressResult good = DecompressInto(ok, 16);
    ASSERT_EQ(good.status, ERROR_SUCCESS);
    EXPECT_EQ(good.finalSize, 7u);
    EXPECT_EQ(std::string(good.output.begin(), good.output.begin() + 7), "abcdabc");
    EXPECT_EQ(DecompressInto(tooFar, 16).status, ERROR_BAD_COMPRESSION_BUFFER);
}

// The low byte is the format and the high byte the engine. 0x0012 and 0x00F2 end in the same hex
// digit as LZNT1 but are refused, so the whole low byte counts. 0x0202 has an engine that cannot
// compress, yet it decompresses, since the stream does not depend on the engine.
TEST(Lznt1Vectors, DispatchAnswersPerFormat) {
    struct Row {
        unsigned short format;
        unsigned int workspace, compress, decompress;
    };
    const Row rows[] = {
        {0x0000, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {0x0001, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {0x0003, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION},
        {0x0007, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION},
        {0x000F, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION},
        {0x0012, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION},
        {0x00F2, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION, ERROR_UNSUPPORTED_COMPRESSION},
        {0x0202, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, ERROR_SUCCESS},
        {0x0002, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
        {0x0102, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    const Bytes zeroChunk{0x03, 0xB0, 0x02, 0x00, 0xFC, 0x0F};
    const Bytes text = TextBytes(5000, 3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        unsigned int ws = 0, fragment = 0;
        EXPECT_EQ(RtlGetCompressionWorkSpaceSize(row.format, &ws, &fragment), row.workspace);
        // Sized for the standard engine in every row, because the query above gives no usable size
        // for the formats it refuses.
        Bytes workspace(_LZNT1_STANDARD_WORKSPACE);
        Bytes out(8192);
        unsigned int final = 0;
        EXPECT_EQ(RtlCompressBuffer(row.format, text.data(), static_cast<unsigned int>(text.size()), out.data(),
                                    static_cast<unsigned int>(out.size()), 4096, &final, workspace.data()),
                  row.compress);
        Bytes plain(4096);
        EXPECT_EQ(RtlDecompressBuffer(row.format, plain.data(), 4096, zeroChunk.data(),
                                      static_cast<unsigned int>(zeroChunk.size()), &final),
                  row.decompress);
    }
}

// CompressWith allocates exactly the reported size, so an engine that touched more than this would
// overrun its workspace in the other tests.
TEST(Lznt1Vectors, WorkspaceSizes) {
    struct Row {
        unsigned short format;
        unsigned int workspace;
    };
    for (Row row : {Row{0x0002, 0x10020}, Row{0x0102, 32}}) {
        unsigned int ws = 0, fragment = 0;
        ASSERT_EQ(RtlGetCompressionWorkSpaceSize(row.format, &ws, &fragment), ERROR_SUCCESS);
        EXPECT_EQ(ws, row.workspace);
        EXPECT_EQ(fragment, 4096u);
    }
}

// CompressWith presets the final size to 0xFFFFFFFF, so an empty stream also proves that the call
// set it to 0.
TEST(Lznt1Vectors, EmptyInputIsAllZeroWithNothingWritten) {
    CompressResult r = CompressWith(COMPRESSION_FORMAT_LZNT1, Bytes{}, 16);
    EXPECT_EQ(r.status, ERROR_ALL_ZERO_DATA);
    EXPECT_TRUE(r.stream.empty());
}

} // namespace
