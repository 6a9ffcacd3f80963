#pragma once
#include <cstddef>
#include <string>

// The mount service's arguments: volume name and password as the sequences take them.

constexpr size_t kVolumeNameMaxBytes = 247;
constexpr size_t kPasswordBufferBytes = 1024;
constexpr const char* kPasswordFromStandardInput = "-";

// The volume name of the mount form: the decoded Base64 text when it is not empty, else the
// argument as it stands; cut to 247 bytes without splitting a UTF-8 character.
std::string VolumeNameFromArgument(const char* argument);

// `text` cut to at most `maxBytes`, never inside a UTF-8 sequence.
std::string CutAtUtf8Boundary(const std::string& text, size_t maxBytes);

// The password of the mount form into `out` (zeroed, NUL-terminated, at most capacity - 1
// bytes): "-" reads one line from `inputFd`, otherwise the decoded Base64 text when it is not
// empty, else the argument as it stands. Every intermediate copy is zeroed.
void PasswordFromBase64Argument(const char* argument, char* out, size_t capacity, int inputFd);
// The check form's password: plain text, or one line from `inputFd` for "-".
void PasswordFromPlainArgument(const char* argument, char* out, size_t capacity, int inputFd);

// One line (without its line break) from `fd` into `out`; the rest of a longer line is
// read and dropped, so an over-long password stays over-long rather than cut.
void ReadSecretLine(int fd, char* out, size_t capacity);

// Overwrites an argument's text in the process's memory (it shows in /proc/PID/cmdline).
void WipeText(char* text);
void WipeMemory(void* data, size_t size);
