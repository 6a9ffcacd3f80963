#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "Arguments.h"
#include "Base64.h"

namespace {

TEST(Base64, DecodesWholeGroupsOnly)
{
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"TWE", ""},                               // fewer than four characters
        {"TWFu", "Man"},
        {"TWFuTQ", "Man"},                         // a short last group is ignored
        {"TWFuTQ==", std::string("ManM\0\0", 6)},  // "=" decodes as 0
        {"U2FtcGxl", "Sample"},
        {"VW50aXRsZWQ=", std::string("Untitled\0", 9)},
        {"Untitled", std::string("R{b\xb6" "W\x9d", 6)},  // any text decodes
        {"////", "\xff\xff\xff"},
        {"++++", "\xfb\xef\xbe"},
        {"!!!!", std::string("\0\0\0", 3)},        // bytes outside the alphabet count as 0
        {"w6l0w6k=", std::string("\xc3\xa9t\xc3\xa9\0", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned int length = 12345;
        unsigned char* decoded = base64Decode(c.text, &length);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), c.bytes);
        EXPECT_EQ(decoded[length], 0);
        delete[] decoded;
    }
}

TEST(VolumeName, DecodedUnlessEmptyAndCutAtACharacter)
{
    std::string twoByte;  // 200 × "é" = 400 bytes
    for (int i = 0; i < 200; ++i)
        twoByte += "\xc3\xa9";
    struct Case {
        const char* argument;
        std::string name;
    } cases[] = {
        {"U2FtcGxl", "Sample"},
        {"VW50aXRsZWQ=", "Untitled"},
        {"", ""},              // an empty name stays empty
        {"abc", "abc"},        // too short to decode: used as it stands
        {"AAAA", "AAAA"},      // decodes to a leading NUL: used as it stands
        {"Untitled", "R{b\xb6" "W\x9d"},
        {"w6nDqQ==", "\xc3\xa9\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VolumeNameFromArgument(c.argument), c.name) << c.argument;
    std::string cut = VolumeNameFromArgument(twoByte.c_str());  // not Base64: used as it stands
    EXPECT_EQ(cut.size(), 246u);
    EXPECT_EQ(cut, twoByte.substr(0, 246));
}

TEST(VolumeName, CutNeverSplitsACharacter)
{
    struct Case {
        std::string text;
        size_t max;
        std::string cut;
    } cases[] = {
        {"abcdef", 10, "abcdef"},
        {"abcdef", 3, "abc"},
        {"ab\xc3\xa9", 3, "ab"},                       // 2-byte character split
        {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
        {"a\xe2\x82\xac" "b", 2, "a"},                 // 3-byte character split after its lead
        {"a\xe2\x82\xac" "b", 3, "a"},
        {"a\xe2\x82\xac" "b", 4, "a\xe2\x82\xac"},
        {"a\xf0\x9f\x98\x80", 4, "a"},                 // 4-byte character
        {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80"},   // not UTF-8: backs up at most three bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(CutAtUtf8Boundary(c.text, c.max), c.cut) << c.text << " " << c.max;
}

// A pipe with `text` written into it, for the "-" password form.
class Input {
public:
    explicit Input(const std::string& text)
    {
        EXPECT_EQ(pipe(m_fds), 0);
        EXPECT_EQ(write(m_fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(m_fds[1]);
    }
    ~Input() { close(m_fds[0]); }
    int Fd() const { return m_fds[0]; }

private:
    int m_fds[2] = {-1, -1};
};

TEST(Password, Sources)
{
    std::string longLine(2000, 'p');
    struct Case {
        const char* argument;
        std::string input;
        bool base64;
        std::string password;
    } cases[] = {
        {"c2VjcmV0", "", true, "secret"},
        {"c2VjcmV0", "", false, "c2VjcmV0"},        // the check form takes plain text
        {"AAAA", "", true, "AAAA"},                 // decodes to nothing: used as it stands
        {"abc", "", true, "abc"},
        {"-", "from stdin\nnext line\n", true, "from stdin"},
        {"-", "from stdin\r\n", false, "from stdin"},
        {"-", "no line break", false, "no line break"},
        {"-", "", true, ""},
        {"-", longLine + "\n", false, longLine.substr(0, kPasswordBufferBytes - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument + std::string(" / ") + c.input.substr(0, 20));
        Input input(c.input);
        char out[kPasswordBufferBytes];
        memset(out, 'x', sizeof out);
        if (c.base64)
            PasswordFromBase64Argument(c.argument, out, sizeof out, input.Fd());
        else
            PasswordFromPlainArgument(c.argument, out, sizeof out, input.Fd());
        EXPECT_EQ(std::string(out), c.password);
        EXPECT_EQ(out[sizeof out - 1], 0);
    }
}

TEST(Password, ArgumentTextIsOverwritten)
{
    char argument[] = "c2VjcmV0";
    WipeText(argument);
    for (char c : std::string(argument, sizeof argument))
        EXPECT_EQ(c, 0);
}

}  // namespace
