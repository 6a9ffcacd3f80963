/*
 * Routes compression, decompression and workspace-size requests to the routine for the format
 * named in the low byte of the format word. Each public call has SelectFormat turn that byte into
 * a table index or an error, then jumps through the table for its operation. Only slot 2, LZNT1,
 * does real work; slots 3 to 7 hold stubs that refuse. No state is kept here between calls, so a
 * caller asks for the workspace size first and passes a buffer of that size to compression with
 * the same format word.
 */
#include "Compress/compress.h"

#include "Common/Errors.h"
#include "Compress/lznt1.h"

namespace {

using WorkSpaceSizeRoutine = unsigned int (*)(unsigned short, unsigned int*, unsigned int*);
using CompressRoutine = unsigned int (*)(unsigned short, const unsigned char*, unsigned int, unsigned char*,
                                         unsigned int, unsigned int*, void*);
using DecompressRoutine = unsigned int (*)(unsigned char*, unsigned int, const unsigned char*, unsigned int,
                                           unsigned int*);

unsigned int WorkSpaceSizeNotSupported(unsigned short, unsigned int*, unsigned int*) {
    return ERROR_UNSUPPORTED_COMPRESSION;
}
unsigned int CompressNotSupported(unsigned short, const unsigned char*, unsigned int, unsigned char*, unsigned int,
                                  unsigned int*, void*) {
    return ERROR_UNSUPPORTED_COMPRESSION;
}
unsigned int DecompressNotSupported(unsigned char*, unsigned int, const unsigned char*, unsigned int,
                                    unsigned int*) {
    return ERROR_UNSUPPORTED_COMPRESSION;
}

// Indexed by format number; 0 and 1 (none, default) have no routine.
constexpr WorkSpaceSizeRoutine WorkSpaceSizeRoutines[8] = {
    nullptr, nullptr, RtlCompressWorkSpaceSizeLZNT1, WorkSpaceSizeNotSupported,
    WorkSpaceSizeNotSupported, WorkSpaceSizeNotSupported, WorkSpaceSizeNotSupported, WorkSpaceSizeNotSupported};
// All three tables share one index, so a new format needs its entry at the same position in each.
constexpr CompressRoutine CompressRoutines[8] = {
    nullptr, nullptr, RtlCompressBufferLZNT1, CompressNotSupported,
    CompressNotSupported, CompressNotSupported, CompressNotSupported, CompressNotSupported};
constexpr DecompressRoutine DecompressRoutines[8] = {
    nullptr, nullptr, RtlDecompressBufferLZNT1, DecompressNotSupported,
    DecompressNotSupported, DecompressNotSupported, DecompressNotSupported, DecompressNotSupported};

// 0 with the table index, or the error every operation answers for this format.
unsigned int SelectFormat(unsigned short formatAndEngine, unsigned int* index) {
    unsigned int format = formatAndEngine & 0x00FF;
    // Keeps the null slots 0 and 1 from ever being called.
    if (format == COMPRESSION_FORMAT_NONE || format == COMPRESSION_FORMAT_DEFAULT)
        return ERROR_INVALID_PARAMETER;
    // Numbers 8 to 255 lie past the table ends and get the same answer as the stubs.
    if (format >= 8)
        return ERROR_UNSUPPORTED_COMPRESSION;
    *index = format;
    return ERROR_SUCCESS;
}

// The engine stays in the high byte, unshifted, as the LZNT1 routines compare it: 0x0102 gives
// 0x0100, not 1.
inline unsigned short EngineOf(unsigned short formatAndEngine) {
    return static_cast<unsigned short>(formatAndEngine & 0xFF00);
}

} // namespace

unsigned int RtlGetCompressionWorkSpaceSize(unsigned short formatAndEngine, unsigned int* workspaceSize,
                                            unsigned int* fragmentWorkspaceSize) {
    unsigned int index = 0;
    // On a refused format the output parameters are left unwritten.
    if (unsigned int r = SelectFormat(formatAndEngine, &index))
        return r;
    return WorkSpaceSizeRoutines[index](EngineOf(formatAndEngine), workspaceSize, fragmentWorkspaceSize);
}

unsigned int RtlCompressBuffer(unsigned short formatAndEngine, const unsigned char* uncompressed,
                               unsigned int uncompressedSize, unsigned char* compressed,
                               unsigned int compressedSize, unsigned int /*chunkSize*/,
                               unsigned int* finalCompressedSize, void* workspace) {
    unsigned int index = 0;
    if (unsigned int r = SelectFormat(formatAndEngine, &index))
        return r;
    // A nonzero result is not always a failure: LZNT1 answers ERROR_ALL_ZERO_DATA for all-zero
    // input with the output and its size complete.
    return CompressRoutines[index](EngineOf(formatAndEngine), uncompressed, uncompressedSize, compressed,
                                   compressedSize, finalCompressedSize, workspace);
}

unsigned int RtlDecompressBuffer(unsigned short formatAndEngine, unsigned char* uncompressed,
                                 unsigned int uncompressedSize, const unsigned char* compressed,
                                 unsigned int compressedSize, unsigned int* finalUncompressedSize) {
    unsigned int index = 0;
    if (unsigned int r = SelectFormat(formatAndEngine, &index))
        return r;
    // The engine is not passed on, so decompression accepts engine values that compression
    // refuses. LZNT1 zeroes the final size before checking the data, so corrupt input leaves 0
    // there even if some output was written.
    return DecompressRoutines[index](uncompressed, uncompressedSize, compressed, compressedSize,
                                     finalUncompressedSize);
}
