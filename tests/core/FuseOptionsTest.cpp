/*
 * Checks how a mount request becomes the argument vector for libfuse, without mounting anything.
 * Values are escaped first, so that a comma inside one cannot start a new option, and the complete
 * vectors are then compared, order included.
 */
#include <gtest/gtest.h>

#include "FuseOptions.h"

namespace {

using Args = std::vector<std::string>;

// A backslash goes before each comma and each backslash, and other characters stay: "a,b" becomes
// "a\,b".
TEST(FuseOptions, Escaping)
{
    struct Case {
        const char* value;
        const char* escaped;
    } cases[] = {
        {"/dev/sdb1", "/dev/sdb1"},
        {"a,b", "a\\,b"},
        {"back\\slash", "back\\\\slash"},
        {"x,allow_root,\\", "x\\,allow_root\\,\\\\"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::EscapeFuseOptionValue(c.value), c.escaped);
}

TEST(FuseOptions, ArgumentVectors)
{
    const Args common = {"-o", "allow_other", "-o", "kernel_cache", "-o", "auto_cache"};
    // Puts the shared options between a row's own head and tail. head is a copy, so no row changes
    // another's vector.
    auto expect = [&common](Args head, Args tail) {
        head.insert(head.end(), common.begin(), common.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        platform::FuseMountRequest request;
        Args args;
    } cases[] = {
        {"read-write NTFS",
         {"/usr/bin/stelvane", "/mnt/v", "NTFS", "/dev/sdb1", false},
         expect({"/usr/bin/stelvane", "-s", "/mnt/v"},
                {"-o", "subtype=NTFS", "-o", "fsname=/dev/sdb1", "-o", "big_writes", "-o", "default_permissions", "-o", "use_ino"})},
        {"read-only BitLocker",
         {"stelvane", "/mnt/v", "WBL", "/dev/sdc1", true},
         expect({"stelvane", "-s", "/mnt/v"}, {"-o", "ro", "-o", "subtype=WBL", "-o", "fsname=/dev/sdc1", "-o",
                                               "big_writes", "-o", "default_permissions", "-o", "use_ino"})},
        {"a device node cannot add options",
         {"stelvane", "/mnt/v", "FAT", "/img/a,allow_root,dev.img", false},
         expect({"stelvane", "-s", "/mnt/v"}, {"-o", "subtype=FAT", "-o", "fsname=/img/a\\,allow_root\\,dev.img",
                                               "-o", "big_writes", "-o", "default_permissions", "-o", "use_ino"})},
        {"a mount point is never an option",
         {nullptr, "-f", "eFAT", "", false},
         expect({"stelvane", "-s", "./-f"}, {"-o", "subtype=eFAT", "-o", "big_writes", "-o", "default_permissions", "-o", "use_ino"})},
    };
    // The last row covers the fallbacks: a null program name becomes "stelvane", "-f" becomes
    // "./-f", and an empty device leaves fsname out.
    for (const auto& c : cases)
        EXPECT_EQ(platform::BuildFuseArguments(c.request), c.args) << c.name;
}

}  // namespace
