#pragma once
// The 48-digit recovery password: eight blocks of six digits, each a multiple of 11 below 720896.
#include <cstdint>
#include <string_view>

// True when the text has the recovery password's shape: 55 characters, six digits at each block.
bool looks_like_recovery_password(std::string_view text);
// Checks one six-character block and gives its 16-bit value.
bool valid_block(const char* block, int number, uint16_t* value);
// Checks the whole text and gives the eight values.
bool is_valid_key(const char* text, uint16_t values[8]);
