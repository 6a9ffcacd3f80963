/*
 * Checks name matching with wildcards and name ordering, both through the upcase table of a volume
 * that is never mounted. Names are passed as UTF-16 units with explicit lengths, so W adds no
 * terminator.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Volume/FindHandle.h"
#include "Volume/NTFSVolume.h"

namespace {
std::vector<unsigned short> W(const char* s)
{
    std::vector<unsigned short> v;
    for (; *s; ++s)
        v.push_back(static_cast<unsigned char>(*s));
    return v;
}
} // namespace

TEST(FindPattern, WildcardsAndCase)
{
    CNTFSVolume volume(nullptr);  // not mounted: letters fold a to z only
    // A question mark takes exactly one unit, so A?C fails on both AB and ABCD, while a star also
    // takes none or many. The empty pattern does not match a non-empty name.
    struct Row {
        const char* pattern;
        const char* name;
        bool match;
    } rows[] = {
        {"*", "anything", true},
        {"readme.txt", "README.TXT", true},
        {"A?C", "ABC", true},
        {"A?C", "AXC", true},
        {"A?C", "AB", false},
        {"A?C", "ABCD", false},
        {"A?C*", "ABCD", true},
        {"ab*", "abc", true},
        {"ab*", "xab", false},
        {"", "a", false},
    };
    for (auto& r : rows) {
        auto p = W(r.pattern), n = W(r.name);
        EXPECT_EQ(CFindHandle::MatchPattern(volume.GetUpcaseTable(), p.data(), static_cast<int>(p.size()), n.data(),
                                            static_cast<int>(n.size())),
                  r.match)
            << r.pattern << " " << r.name;
    }
}

TEST(FindPattern, CollationComparesThroughTheUpcaseTable)
{
    CNTFSVolume volume(nullptr);
    auto a = W("abc"), b = W("ABD"), c = W("AB");
    // The third letters decide, C before D. Where one name is a prefix of the other, the longer
    // sorts after.
    EXPECT_LT(volume.CompareNames(a.data(), 3, b.data(), 3), 0);
    EXPECT_GT(volume.CompareNames(a.data(), 3, c.data(), 2), 0);
    auto d = W("ABC");
    EXPECT_EQ(volume.CompareNames(a.data(), 3, d.data(), 3), 0);
}
