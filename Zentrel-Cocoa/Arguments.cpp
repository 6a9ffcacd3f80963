/*
 * Turns argument strings into a volume name or a password and zeroes memory that held secrets.
 * Names and Base64 passwords follow one rule: the decoded bytes count unless there are none or the
 * first is 0, in which case the argument text is used. The password readers zero the caller's
 * buffer first and never store into its last byte, so the result ends in a NUL however it was
 * filled.
 */
#include "Arguments.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Base64.h"

void WipeMemory(void* data, size_t size)
{
    // A plain memset just before a buffer is freed may be optimised away; explicit_bzero is not.
    if (data && size)
        explicit_bzero(data, size);
}

void WipeText(char* text)
{
    if (text)
        WipeMemory(text, strlen(text));
}

std::string CutAtUtf8Boundary(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // With a limit of 247 and a three-byte character starting at 246, byte 247 is a continuation
    // byte, so cut drops to 246 and the whole character goes.
    size_t cut = maxBytes;
    // Back over continuation bytes to the start of the character that the limit splits.
    for (int steps = 0; cut > 0 && steps < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps)
        --cut;
    return text.substr(0, cut);
}

std::string VolumeNameFromArgument(const char* argument)
{
    if (!argument)
        return {};
    unsigned int length = 0;
    unsigned char* decoded = base64Decode(argument, &length);
    std::string name;
    if (decoded && length > 0 && decoded[0] != 0)
        name.assign(reinterpret_cast<char*>(decoded), strnlen(reinterpret_cast<char*>(decoded), length));
    else
        name = argument;
    delete[] decoded;
    return CutAtUtf8Boundary(name, kVolumeNameMaxBytes);
}

void ReadSecretLine(int fd, char* out, size_t capacity)
{
    if (!out || capacity == 0)
        return;
    WipeMemory(out, capacity);
    size_t used = 0;
    for (;;) {
        char c = 0;
        // Reading single bytes leaves whatever follows the line break unread in `fd`.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        if (used + 1 < capacity)
            out[used++] = c;
    }
    if (used > 0 && out[used - 1] == '\r')
        out[--used] = 0;
}

void PasswordFromBase64Argument(const char* argument, char* out, size_t capacity, int inputFd)
{
    if (!out || capacity == 0)
        return;
    WipeMemory(out, capacity);
    if (!argument)
        return;
    if (strcmp(argument, kPasswordFromStandardInput) == 0) {
        ReadSecretLine(inputFd, out, capacity);
        return;
    }
    unsigned int length = 0;
    unsigned char* decoded = base64Decode(argument, &length);
    // Capacity is at least 1 here, so capacity - 1 cannot wrap around.
    if (decoded && length > 0 && decoded[0] != 0)
        memcpy(out, decoded, length < capacity - 1 ? length : capacity - 1);
    else
        strncpy(out, argument, capacity - 1);
    if (decoded) {
        WipeMemory(decoded, length);
        delete[] decoded;
    }
}

void PasswordFromPlainArgument(const char* argument, char* out, size_t capacity, int inputFd)
{
    if (!out || capacity == 0)
        return;
    WipeMemory(out, capacity);
    if (!argument)
        return;
    if (strcmp(argument, kPasswordFromStandardInput) == 0)
        ReadSecretLine(inputFd, out, capacity);
    else
        strncpy(out, argument, capacity - 1);
}
