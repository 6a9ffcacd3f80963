// Streams as a damaged or hostile volume may hold them: every one fails with 605 or decodes
// within its buffers, never reading or writing outside them.
#include <gtest/gtest.h>

#include "Lznt1Support.h"

namespace {

struct Row {
    const char* name;
    Bytes stream;
    size_t outputSize;
    unsigned int status;
    unsigned int finalSize; // checked on success
};

TEST(Lznt1Malformed, EveryStreamFailsCleanlyOrStaysInItsBuffers) {
    const Row rows[] = {
        {"empty input", {}, 4096, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"one byte", {0x03}, 4096, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"first header zero", {0x00, 0x00, 0x00, 0x00}, 4096, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"first header without signature", {0x03, 0xA0, 0x02, 0x00, 0xFC, 0x0F}, 4096, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"chunk longer than input", {0x10, 0xB0, 0x00, 'a', 'b'}, 4096, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"raw chunk longer than input", {0xFF, 0x3F, 'a', 'b', 'c', 'd'}, 4096, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"token cut at chunk end", {0x02, 0xB0, 0x02, 'a', 0x00, 0x00, 0x00}, 4096, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"token before any byte", {0x02, 0xB0, 0x01, 0x00, 0x00}, 4096, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"displacement past chunk start", {0x03, 0xB0, 0x02, 'a', 0x00, 0x10}, 4096, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"later header without signature",
         {0x03, 0xB0, 0x02, 0x00, 0xFC, 0x0F, 0x34, 0x12, 0x00},
         8192,
         ERROR_BAD_COMPRESSION_BUFFER,
         0},
        // 1 literal + a 4,098-byte copy: more than a chunk may hold.
        {"chunk yields more than 4096", {0x03, 0xB0, 0x02, 'a', 0xFF, 0x0F}, 8192, ERROR_BAD_COMPRESSION_BUFFER, 0},
        {"chunk cut by a smaller output", {0x03, 0xB0, 0x02, 'a', 0xFF, 0x0F}, 100, ERROR_SUCCESS, 100},
        {"zero chunk into ten bytes", {0x03, 0xB0, 0x02, 0x00, 0xFC, 0x0F}, 10, ERROR_SUCCESS, 10},
        {"into no output", {0x03, 0xB0, 0x02, 0x00, 0xFC, 0x0F}, 0, ERROR_SUCCESS, 0},
        {"chunk of one data byte", {0x00, 0xB0, 0x00}, 4096, ERROR_SUCCESS, 0},
        {"short raw chunk then end", {0x02, 0x30, 'x', 'y', 'z', 0x00, 0x00}, 4096, ERROR_SUCCESS, 3},
        {"header with no room for another", {0x03, 0xB0, 0x02, 0x00, 0xFC, 0x0F, 0x03}, 8192, ERROR_SUCCESS, 4096},
        // Bytes after the last chunk that are no header at all are still read as one.
        {"slack after stream", {0x02, 0x30, 'x', 'y', 'z', 0x1F, 0x01}, 8192, ERROR_BAD_COMPRESSION_BUFFER, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecompressResult r = DecompressInto(row.stream, row.outputSize);
        EXPECT_EQ(r.status, row.status);
        if (row.status == ERROR_SUCCESS) {
            EXPECT_EQ(r.finalSize, row.finalSize);
        }
    }
}

TEST(Lznt1Malformed, RandomBytesNeverEscapeTheirBuffers) {
    // Random streams that start with a valid compressed-chunk header reach deep into the parser.
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        size_t n = 2 + rng() % 600;
        Bytes stream = RandomBytes(n, static_cast<uint32_t>(i));
        stream[1] = static_cast<unsigned char>(0xB0 | (stream[1] & 0x0F));
        size_t outSize = rng() % 9000;
        DecompressResult r = DecompressInto(stream, outSize);
        if (r.status == ERROR_SUCCESS) {
            EXPECT_LE(r.finalSize, outSize);
        } else {
            EXPECT_EQ(r.status, ERROR_BAD_COMPRESSION_BUFFER);
        }
    }
}

} // namespace
