#pragma once
// Compression-format dispatch in the manner of the Windows run-time library. The format word
// carries the format number in its low byte and the engine in its high byte.
// Results are the engine's error numbers (Common/Errors.h).

constexpr unsigned short COMPRESSION_FORMAT_NONE = 0x0000;
constexpr unsigned short COMPRESSION_FORMAT_DEFAULT = 0x0001;
constexpr unsigned short COMPRESSION_FORMAT_LZNT1 = 0x0002;

unsigned int RtlGetCompressionWorkSpaceSize(unsigned short formatAndEngine, unsigned int* workspaceSize,
                                            unsigned int* fragmentWorkspaceSize);

// `chunkSize` is accepted for the familiar signature; chunks are always 4,096 bytes.
unsigned int RtlCompressBuffer(unsigned short formatAndEngine, const unsigned char* uncompressed,
                               unsigned int uncompressedSize, unsigned char* compressed,
                               unsigned int compressedSize, unsigned int chunkSize,
                               unsigned int* finalCompressedSize, void* workspace);

unsigned int RtlDecompressBuffer(unsigned short formatAndEngine, unsigned char* uncompressed,
                                 unsigned int uncompressedSize, const unsigned char* compressed,
                                 unsigned int compressedSize, unsigned int* finalUncompressedSize);
