// The wire format: values travel unchanged, malformed payloads are refused, and random bytes
// never crash the decoder (a short deterministic run here; FuzzFrameDecoder.cpp runs longer).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "IPCWire.h"

namespace {

// Takes ints so that values such as 0xff can be listed without a narrowing error, and keeps zero
// bytes, at which a C string literal would be cut short.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// Wraps the integer 1 in the given number of arrays: 0 gives the bare 1, 2 gives [[1]]. Depth 8 is
// the deepest that encodes.
IPCValue Nested(int depth)
{
    IPCValue v(1);
    for (int i = 0; i < depth; ++i)
        v = IPCValue(IPCArray{v});
    return v;
}

}  // namespace

TEST(Wire, ValuesRoundTrip)
{
    const IPCValue cases[] = {
        IPCValue(),
        IPCValue(true),
        IPCValue(false),
        IPCValue(0),
        IPCValue(-1),
        IPCValue(static_cast<long long>(INT64_MIN)),
        IPCValue(static_cast<long long>(INT64_MAX)),
        IPCValue(1.5),
        IPCValue(-0.0),
        IPCValue(""),
        IPCValue("unmount:withFlag:"),
        IPCValue("Grüße, 世界 😀"),
        IPCValue(IPCArray{}),
        IPCValue(IPCArray{IPCValue("CBDiskManager"), IPCValue(), IPCValue("open:"), IPCValue(IPCArray{IPCValue("sdb1")})}),
        Nested(8),
    };
    for (const IPCValue& v : cases) {
        std::optional<std::string> payload = ipcwire::Encode(v);
        // An assertion and not an expectation, because the next line dereferences the result.
        ASSERT_TRUE(payload) << v.describe();
        std::optional<IPCValue> back = ipcwire::Decode(*payload);
        ASSERT_TRUE(back) << v.describe();
        EXPECT_EQ(*back, v) << v.describe();
    }
}

TEST(Wire, KnownEncodings)
{
    EXPECT_EQ(*ipcwire::Encode(IPCValue()), "N");
    EXPECT_EQ(*ipcwire::Encode(IPCValue(true)), "T");
    // Integers take eight bytes, lowest first: 258 is 0x0102, so 2 comes before 1. Doubles go the
    // same way, 1.0 being 0x3ff0000000000000.
    EXPECT_EQ(*ipcwire::Encode(IPCValue(258)), Bytes({'I', 2, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(*ipcwire::Encode(IPCValue(1.0)), Bytes({'D', 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
    EXPECT_EQ(*ipcwire::Encode(IPCValue("ab")), Bytes({'S', 2, 0, 0, 0, 'a', 'b'}));
    // The four bytes after A count elements, not bytes: 2 here, for N and F. After S they count
    // the bytes of the text.
    EXPECT_EQ(*ipcwire::Encode(IPCValue(IPCArray{IPCValue(), IPCValue(false)})), Bytes({'A', 2, 0, 0, 0, 'N', 'F'}));
    EXPECT_EQ(*ipcwire::EncodeFrame(IPCValue()), Bytes({1, 0, 0, 0, 'N'}));
}

TEST(Wire, MalformedPayloadsAreRefused)
{
    // Counts and lengths are claims by the sender and must be checked against what is there: one
    // row announces 0x7fffffff elements with a single byte following. A valid value with a byte
    // left over is refused as well.
    const struct {
        const char* what;
        std::string payload;
    } cases[] = {
        {"empty", ""},
        {"unknown tag", "X"},
        {"trailing byte", "NN"},
        {"short integer", Bytes({'I', 1, 2, 3})},
        {"short double", Bytes({'D', 0, 0})},
        {"string longer than its payload", Bytes({'S', 5, 0, 0, 0, 'a'})},
        {"string length past 4 GiB", Bytes({'S', 0xff, 0xff, 0xff, 0xff})},
        {"invalid UTF-8", Bytes({'S', 1, 0, 0, 0, 0xff})},
        {"overlong UTF-8", Bytes({'S', 2, 0, 0, 0, 0xc0, 0x80})},
        {"surrogate in UTF-8", Bytes({'S', 3, 0, 0, 0, 0xed, 0xa0, 0x80})},
        {"cut UTF-8", Bytes({'S', 1, 0, 0, 0, 0xe4})},
        {"array count past the payload", Bytes({'A', 0xff, 0xff, 0xff, 0x7f, 'N'})},
        {"array missing an element", Bytes({'A', 2, 0, 0, 0, 'N'})},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ipcwire::Decode(c.payload)) << c.what;
    // The ninth level is put on by hand, since Encode refuses that depth itself and the decoder's
    // own limit would go untested.
    std::string nine = Bytes({'A', 1, 0, 0, 0}) + *ipcwire::Encode(Nested(8));
    EXPECT_FALSE(ipcwire::Decode(nine));
    EXPECT_FALSE(ipcwire::Encode(Nested(9)));
    EXPECT_FALSE(ipcwire::Encode(IPCValue(std::string("\xff"))));
}

TEST(Wire, FrameLengthsOutsideOneByteToOneMebibyteAreRefused)
{
    const struct {
        uint32_t length;
        bool ok;
    } cases[] = {{0, false}, {1, true}, {1u << 20, true}, {(1u << 20) + 1, false}, {0xffffffffu, false}};
    for (const auto& c : cases) {
        // Splits the length lowest byte first: 1 << 20 becomes 00 00 10 00, the largest length
        // accepted.
        const unsigned char header[4] = {static_cast<unsigned char>(c.length), static_cast<unsigned char>(c.length >> 8),
                                         static_cast<unsigned char>(c.length >> 16),
                                         static_cast<unsigned char>(c.length >> 24)};
        EXPECT_EQ(ipcwire::FrameLength(header).has_value(), c.ok) << c.length;
    }
    EXPECT_FALSE(ipcwire::Encode(IPCValue(std::string(1u << 20, 'a'))));  // 5 bytes over with its header
}

// Random bytes and random mutations of valid requests: the decoder answers or refuses, never
// reads out of bounds (this runs under ASan in the sanitizer build), and what it answers encodes
// back to the same bytes.
TEST(Wire, RandomInputNeverBreaksTheDecoder)
{
    // The fixed seed gives the same inputs in each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    const std::string valid = *ipcwire::Encode(IPCValue(IPCArray{
        IPCValue("__remoteInvokeWithReturnValue:"),
        IPCValue(IPCArray{IPCValue("CBDiskManager"), IPCValue("CBDiskManager_IPC_OBJ_ID_ROOT_DISKMANAGER"),
                          IPCValue("unmount:withFlag:"), IPCValue(IPCArray{IPCValue("sdb1"), IPCValue(true)})})}));
    const char tags[] = "NFTIDSAX";
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        // Even rounds damage a valid request with one to four edits, which reaches deep into the
        // nesting; odd rounds build up to 63 bytes from nothing.
        if (round % 2 == 0) {
            input = valid;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                const size_t at = random() % input.size();
                switch (random() % 3) {
                case 0:
                    input[at] = static_cast<char>(random());
                    break;
                case 1:
                    input.erase(at, 1 + random() % 8);
                    break;
                default:
                    input.insert(at, 1, tags[random() % 8]);
                }
                // An erase can remove the last byte, and the next edit would then take a remainder
                // by zero.
                if (input.empty())
                    input = "N";
            }
        } else {
            const size_t length = random() % 64;
            // About a third of the bytes are tag letters and the rest are 0 to 5, so that small
            // lengths and counts come up often enough for some inputs to decode. Evenly spread
            // bytes would mostly fail at the first tag.
            for (size_t i = 0; i < length; ++i)
                input += (random() % 3 == 0) ? tags[random() % 8] : static_cast<char>(random() % 6);
        }
        if (std::optional<IPCValue> value = ipcwire::Decode(input)) {
            ++decoded;
            // Holds because a value has one encoding only: a decoder that let a second spelling
            // through would fail here.
            EXPECT_EQ(ipcwire::Encode(*value), input);
        }
    }
    // Without a single decoded input, the comparison above would never have run.
    EXPECT_GT(decoded, 0);
}
