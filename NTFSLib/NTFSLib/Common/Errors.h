#pragma once
// Windows error numbers the engine answers with. 122 and 279 also pass between
// engine functions as signals (no room / all-zero data).

constexpr unsigned int ERROR_SUCCESS = 0;
constexpr unsigned int ERROR_FILE_NOT_FOUND = 2;
constexpr unsigned int ERROR_ACCESS_DENIED = 5;
constexpr unsigned int ERROR_INVALID_HANDLE = 6;
constexpr unsigned int ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr unsigned int ERROR_BAD_FORMAT = 11;
constexpr unsigned int ERROR_SHARING_VIOLATION = 32;
constexpr unsigned int ERROR_HANDLE_DISK_FULL = 39;
constexpr unsigned int ERROR_NOT_SUPPORTED = 50;
constexpr unsigned int ERROR_FILE_EXISTS = 80;
constexpr unsigned int ERROR_INVALID_PARAMETER = 87;
constexpr unsigned int ERROR_INSUFFICIENT_BUFFER = 122;
constexpr unsigned int ERROR_DIR_NOT_EMPTY = 145;
constexpr unsigned int ERROR_FILENAME_EXCED_RANGE = 206; // a name longer than 255 units
constexpr unsigned int ERROR_FILE_TOO_LARGE = 223;
constexpr unsigned int ERROR_DIRECTORY = 267;
constexpr unsigned int ERROR_ALL_ZERO_DATA = 279;
constexpr unsigned int ERROR_BAD_COMPRESSION_BUFFER = 605;
constexpr unsigned int ERROR_UNSUPPORTED_COMPRESSION = 618;
constexpr unsigned int ERROR_OFFSET_BEYOND_DATA = 644;
constexpr unsigned int ERROR_UNRECOGNIZED_VOLUME = 1005;
constexpr unsigned int ERROR_INTERNAL_ERROR = 1359;
constexpr unsigned int ERROR_FILE_CORRUPT = 1392;
