#include "RecoveryPassword.h"

#include <cstring>

namespace {

constexpr size_t kLength = 55;
constexpr int kBlocks = 8;
constexpr size_t kBlockStride = 7;
constexpr int kBlockDigits = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool looks_like_recovery_password(std::string_view text)
{
    if (text.size() != kLength)
        return false;
    for (int b = 0; b < kBlocks; ++b)
        for (int i = 0; i < kBlockDigits; ++i)
            if (!IsDigit(text[b * kBlockStride + i]))
                return false;
    return true;
}

bool valid_block(const char* block, int /*number*/, uint16_t* value)
{
    if (!block || !value)
        return false;
    int d[kBlockDigits];
    long number = 0;
    for (int i = 0; i < kBlockDigits; ++i) {
        if (!IsDigit(block[i]))
            return false;
        d[i] = block[i] - '0';
        number = number * 10 + d[i];
    }
    if (number % 11 != 0 || number >= 720896)
        return false;
    int check = ((d[0] - d[1] + d[2] - d[3] + d[4]) % 11 + 11) % 11;
    if (check != d[5])
        return false;
    *value = static_cast<uint16_t>(number / 11);
    return true;
}

bool is_valid_key(const char* text, uint16_t values[8])
{
    if (!text || !values || std::strlen(text) != kLength)
        return false;
    for (int b = 0; b < kBlocks; ++b)
        if (!valid_block(text + b * kBlockStride, b, &values[b]))
            return false;
    return true;
}
