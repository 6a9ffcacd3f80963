// Random inputs from a fixed seed, weighted towards the characters the conversions
// treat specially, through the same invariants the fuzz target checks.
#include <gtest/gtest.h>

#include <random>

#include "ConversionInvariants.h"

namespace {

void AppendPiece(std::vector<std::uint8_t>& data, std::mt19937& rng)
{
    static const char* const pieces[] = {
        "/", ":", " ", ".", "*", "?", "<", ">", "\\", "|", "\"", "\x01", "\x1f", "a", "e",
        "\xCC\x81",          // U+0301
        "\xCC\x96",          // U+0316
        "\xCC\xB8",          // U+0338
        "\xCD\x85",          // U+0345
        "\xE0\xAC\xBE",      // U+0B3E
        "\xE1\x84\x80",      // U+1100
        "\xE1\x85\xA1",      // U+1161
        "\xE1\x86\xA8",      // U+11A8
        "\xEA\xB0\x80",      // U+AC00
        "\xEF\x80\xA2",      // U+F022
        "\xEF\x80\x80",      // U+F000
        "\xEF\xBF\xBE",      // U+FFFE
        "\xF0\x9F\x98\x80",  // U+1F600
        "\xED\xA0\x80",      // a surrogate
        "\xC0\x80",          // overlong
        "\xE2\x82",          // truncated
    };
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(pieces)));
    int k = pick(rng);
    if (k == static_cast<int>(std::size(pieces))) {
        data.push_back(static_cast<std::uint8_t>(rng()));
        return;
    }
    for (const char* p = pieces[k]; *p; ++p)
        data.push_back(static_cast<std::uint8_t>(*p));
}

TEST(RandomInput, ConversionsKeepTheirBounds)
{
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> length(0, 700);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> data;
        int capacity = round % 3 == 0 ? 1023 : static_cast<int>(rng() % 1100);
        data.push_back(static_cast<std::uint8_t>(capacity >> 8));
        data.push_back(static_cast<std::uint8_t>(capacity));
        int pieces = length(rng);
        for (int i = 0; i < pieces; ++i)
            AppendPiece(data, rng);
        const char* failure = CheckConversionInvariants(data.data(), data.size());
        ASSERT_EQ(failure, nullptr) << failure << " in round " << round;
    }
}

}  // namespace
