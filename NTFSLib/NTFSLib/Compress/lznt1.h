#pragma once
// LZNT1: the chunked LZ77 format NTFS stores compressed data in.
// Results are the engine's error numbers (Common/Errors.h).

constexpr unsigned short COMPRESSION_ENGINE_STANDARD = 0x0000;
constexpr unsigned short COMPRESSION_ENGINE_MAXIMUM = 0x0100;

// Scratch space the caller provides to the compressor.
constexpr unsigned int _LZNT1_STANDARD_WORKSPACE = 0x10020;
constexpr unsigned int _LZNT1_MAXIMUM_WORKSPACE = 0x20;
constexpr unsigned int _LZNT1_FRAGMENT_WORKSPACE = 0x1000;

constexpr unsigned int LZNT1_CHUNK_SIZE = 4096;
// Longest stored chunk: the 2-byte header and 4,096 raw bytes.
constexpr unsigned int LZNT1_MAX_CHUNK_BYTES = LZNT1_CHUNK_SIZE + 2;

unsigned int RtlCompressWorkSpaceSizeLZNT1(unsigned short engine, unsigned int* workspaceSize,
                                           unsigned int* fragmentWorkspaceSize);

// Compresses `uncompressedSize` bytes in 4,096-byte chunks. 279 means every byte was zero
// (the output is still a valid stream); 122 means the output has no room.
unsigned int RtlCompressBufferLZNT1(unsigned short engine, const unsigned char* uncompressed,
                                    unsigned int uncompressedSize, unsigned char* compressed,
                                    unsigned int compressedSize, unsigned int* finalCompressedSize,
                                    void* workspace);

// Safe on any input bytes: never reads past `compressedSize` nor writes past
// `uncompressedSize`; malformed data answers 605.
unsigned int RtlDecompressBufferLZNT1(unsigned char* uncompressed, unsigned int uncompressedSize,
                                      const unsigned char* compressed, unsigned int compressedSize,
                                      unsigned int* finalUncompressedSize);
