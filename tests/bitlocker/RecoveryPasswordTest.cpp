// Parsing of the 48-digit recovery password.
#include <gtest/gtest.h>

#include <string>

#include "unlock/RecoveryPassword.h"

namespace {

// A valid block is six digits forming a multiple of 11 whose quotient fits 16 bits. So 042647
// gives 3877, 000012 leaves a remainder, and 720896 is 11 * 65536, one past the largest value.
TEST(RecoveryPassword, Blocks)
{
    struct Row {
        const char* block;
        bool valid;
        uint16_t value;
    } rows[] = {
        {"000000", true, 0},      {"000011", true, 1},     {"042647", true, 3877}, {"715891", true, 65081},
        {"000012", false, 0},     {"720896", false, 0},    {"720907", false, 0},   {"11abcd", false, 0},
        {"-00011", false, 0},     {"00 011", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.block);
        // No valid row expects 0xFFFF, so a block accepted without its value being stored shows
        // up.
        uint16_t value = 0xFFFF;
        EXPECT_EQ(valid_block(row.block, 0, &value), row.valid);
        if (row.valid) {
            EXPECT_EQ(value, row.value);
        }
    }
}

TEST(RecoveryPassword, WholeTextAndShape)
{
    // Eight blocks of six digits and seven separators make 55 characters; the rows with 54 and 56
    // test both sides of that length.
    const std::string good = "042647-302313-590458-071500-554323-116567-412181-516978";
    struct Row {
        std::string text;
        // Shape and validity are expected separately: 042648 keeps the shape although 42648 leaves
        // 1 when divided by 11.
        bool shape;
        bool valid;
    } rows[] = {
        {good, true, true},
        {"042647 302313 590458 071500 554323 116567 412181 516978", true, true},  // any separators
        {"042647x302313x590458x071500x554323x116567x412181x516978", true, true},
        {good.substr(0, 54), false, false},
        {good + "-", false, false},
        {"042648-302313-590458-071500-554323-116567-412181-516978", true, false},  // bad check digit
        {"a-very-long-user-password-that-is-fifty-five-chars-xx", false, false},
        {"", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(looks_like_recovery_password(row.text), row.shape);
        uint16_t values[8];
        EXPECT_EQ(is_valid_key(row.text.c_str(), values), row.valid);
    }
    uint16_t values[8];
    ASSERT_TRUE(is_valid_key(good.c_str(), values));
    EXPECT_EQ(values[0], 42647 / 11);
    EXPECT_EQ(values[7], 516978 / 11);
}

}  // namespace
