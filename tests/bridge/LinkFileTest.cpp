// XSym link files: the content written for a link, and which contents read back as links.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CMD5Wapper.h"
#include "CSymbolLinkCreator.h"
#include "CSymbolLinkPraser.h"

namespace {
// Returns the link file bytes for a target. When the creator has no content, the null pointer is
// swapped for an empty string, since std::string may not be built from null; the length must then
// be 0.
std::string Build(const std::string& target)
{
    CSymbolLinkCreator link(target.c_str());
    return std::string(link.GetContent() ? link.GetContent() : "", link.GetLength());
}
} // namespace

TEST(MD5, KnownDigests)
{
    struct Row { const char* data; const char* digest; };
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const Row& r : rows) {
        CMD5Wapper md5(r.data, std::strlen(r.data));
        EXPECT_STREQ(md5.GetDigest(), r.digest);
        EXPECT_EQ(md5.GetLength(), 32u);
    }
}

// The size is fixed: 5 bytes of magic, 5 of length, 33 of digest and 1024 for the target with its
// newline make 1067. A target of 10 bytes ends at 53, so padding starts at 54.
TEST(LinkFile, LayoutOfTheContent)
{
    const std::string content = Build("0123456789");
    ASSERT_EQ(content.size(), 1067u);
    EXPECT_EQ(content.substr(0, 10), "XSym\n0010\n");
    EXPECT_EQ(content.substr(10, 33), std::string(CMD5Wapper("0123456789", 10).GetDigest()) + "\n");
    EXPECT_EQ(content.substr(43, 11), "0123456789\n");
    EXPECT_EQ(content.substr(54), std::string(1067 - 54, ' '));

    // At 1023 bytes the target and its newline fill the space exactly, 43 + 1023 + 1 = 1067, so no
    // padding remains. One byte more yields no content at all instead of a cut target.
    const std::string longest = Build(std::string(1023, 't'));
    ASSERT_EQ(longest.size(), 1067u);
    EXPECT_EQ(longest.substr(5, 4), "1023");
    EXPECT_EQ(longest.back(), '\n');
    EXPECT_EQ(Build(std::string(1024, 't')).size(), 0u);
    EXPECT_EQ(CSymbolLinkCreator(nullptr).GetLength(), 0u);
}

TEST(LinkFile, OnlyValidHeadersAreLinks)
{
    const std::string valid = Build("dir/target");
    // Overwrites bytes in place, so the size stays 1067 and a row fails for its changed field, not
    // for its length. Here the target takes offsets 43 to 52 and its newline 53.
    auto with = [&](size_t offset, const std::string& bytes) {
        std::string changed = valid;
        changed.replace(offset, bytes.size(), bytes);
        return changed;
    };
    struct Row { const char* name; std::string content; bool link; };
    const Row rows[] = {
        {"valid", valid, true},
        {"empty target", Build(""), true},
        {"newline inside the target", Build("a\nb"), true},
        {"wrong magic", with(0, "XSYM"), false},
        {"length not digits", with(5, "00a0"), false},
        {"length beyond the content", with(5, "9999"), false},
        {"length disagrees with the digest", with(5, "0009"), false},
        {"digest in upper case", with(10, "ABCDEF"), false},
        {"digest of other bytes", with(10, "00000000000000000000000000000000"), false},
        {"target changed under the digest", with(43, "x"), false},
        {"no newline after the target", with(53, " "), false},
        {"one byte short", valid.substr(0, 1066), false},
        {"one byte long", valid + " ", false},
        {"plain text of the size", std::string(1067, 'x'), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CSymbolLinkPraser parser(r.content.data(), r.content.size());
        EXPECT_EQ(parser.IsLink(), r.link);
        char buffer[64];
        // GetLink has to agree with IsLink: content that is no link gives -1 even though the
        // buffer is large enough.
        EXPECT_EQ(parser.GetLink(buffer, sizeof buffer), r.link ? 0 : -1);
    }
}

TEST(LinkFile, TargetIsCutToTheBuffer)
{
    const std::string content = Build("a\nb/longer/target");
    CSymbolLinkPraser parser(content.data(), content.size());
    char buffer[64];
    ASSERT_EQ(parser.GetLink(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "a\nb/longer/target");
    // The size counts the terminating zero: 5 bytes hold the four characters "a\nb/" and the zero.
    // Cutting still counts as success, and the same parser can be asked again.
    ASSERT_EQ(parser.GetLink(buffer, 5), 0);
    EXPECT_STREQ(buffer, "a\nb/");
    ASSERT_EQ(parser.GetLink(buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(parser.GetLink(nullptr, 10), -1);
    EXPECT_EQ(parser.GetLink(buffer, 0), -1);
}
