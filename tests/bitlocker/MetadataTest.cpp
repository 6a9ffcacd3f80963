// Volume header, block and dataset checks, and the datum walk's bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "BitLockerFormat.h"
#include "BlockBuilder.h"
#include "metadata/Datum.h"
#include "metadata/Metadata.h"

namespace {

TEST(VolumeHeader, OffsetsFromEitherLayout)
{
    std::vector<uint8_t> header(512, 0);
    for (int i = 0; i < 3; ++i) {
        // The two layouts get different values, so a result shows where it came from: 0x1000,
        // 0x2000, 0x3000 at 0xB0 and 0x2000, 0x4000, 0x6000 at 0x1B8.
        uint64_t a = 0x1000 * (i + 1), b = 0x2000 * (i + 1);
        std::memcpy(header.data() + 0xB0 + 8 * i, &a, 8);
        std::memcpy(header.data() + 0x1B8 + 8 * i, &b, 8);
    }
    uint64_t offsets[3] = {};
    EXPECT_EQ(get_metadata_pos_from_vol_header(header.data(), offsets, 3), 3);
    EXPECT_EQ(offsets[0], 0x2000u);  // To Go layout without the signature
    // The same header is refused here: this call insists on the signature, while the one above
    // falls back to the other layout.
    EXPECT_FALSE(get_metadata_position(header.data(), offsets));

    std::memcpy(header.data() + 3, "-FVE-FS-", 8);
    // Asking for seven still gives three, the number the header holds, so the three-element array
    // is not overrun.
    EXPECT_EQ(get_metadata_pos_from_vol_header(header.data(), offsets, 7), 3);
    EXPECT_EQ(offsets[2], 0x3000u);
    // A fresh array, so values left by the earlier calls cannot pass for a result.
    uint64_t again[3] = {};
    EXPECT_TRUE(get_metadata_position(header.data(), again));
    EXPECT_EQ(again[1], 0x2000u);
    EXPECT_EQ(get_metadata_pos_from_vol_header(header.data(), offsets, 0), 0);
}

TEST(MetadataBlock, Validity)
{
    // Each change should break one rule only. The dataset header starts at 64, with its size at
    // +0, header size at +8 and copy size at +12. The row past the buffer raises both sizes to
    // 5000, because raising the first alone would already fail for being larger than the copy.
    struct Row {
        const char* what;
        void (*change)(BlockBuilder&);
        bool valid;
    } rows[] = {
        {"good", [](BlockBuilder&) {}, true},
        {"bad signature", [](BlockBuilder& b) { b.data()[0] = 'x'; }, false},
        {"size field past the buffer", [](BlockBuilder& b) { b.Put16(8, 4096 - 111); }, false},
        {"copy size equals header size", [](BlockBuilder& b) { b.Put32(64 + 12, 0x30); }, false},
        {"dataset larger than copy", [](BlockBuilder& b) { b.Put32(64 + 0, 0x200); }, false},
        {"dataset past the buffer", [](BlockBuilder& b) { b.Put32(64, 5000), b.Put32(64 + 12, 5000); }, false},
        {"header size below its fields", [](BlockBuilder& b) { b.Put32(64 + 8, 0x10); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BlockBuilder b;
        b.Add(7, bl::DATUM_UNICODE, {'a', 0, 'b', 0});
        // The change comes after Add, so nothing the builder writes can undo it.
        row.change(b);
        EXPECT_EQ(is_metadata_valid(b.data(), b.size()), row.valid);
    }
    BlockBuilder b;
    b.Add(7, bl::DATUM_UNICODE, {'a', 0});
    EXPECT_FALSE(is_metadata_valid(b.data(), 100));
    EXPECT_FALSE(is_metadata_valid(nullptr, 4096));
    // With too short a block the position lookups answer all ones in their own width, 32 bits here
    // and 64 below, as 0 could be taken for a real position.
    EXPECT_EQ(get_backup_sector_pos(b.data(), 50), 0xFFFFFFFFu);
    EXPECT_EQ(get_boot_sector_pos(b.data(), 50), ~0ull);
}

TEST(Datums, WalkAndNestedLookups)
{
    BlockBuilder b;
    std::vector<uint8_t> stretch = BlockBuilder::Datum(0, bl::DATUM_STRETCH_KEY, std::vector<uint8_t>(20, 0x11));
    std::vector<uint8_t> ccm = BlockBuilder::Datum(0, bl::DATUM_AES_CCM, std::vector<uint8_t>(40, 0x22));
    // The stretch key comes first, so finding the AES-CCM datum means stepping over a sibling by
    // its size.
    std::vector<uint8_t> nested = stretch;
    nested.insert(nested.end(), ccm.begin(), ccm.end());
    b.Add(7, bl::DATUM_UNICODE, {'x', 0});
    b.Add(bl::TYPE_VMK, bl::DATUM_VMK, BlockBuilder::Vmk(1, 0x0FFF, nested));
    b.Add(bl::TYPE_VMK, bl::DATUM_VMK, BlockBuilder::Vmk(2, 0x2001, nested));
    b.Add(bl::TYPE_VMK, bl::DATUM_VMK, BlockBuilder::Vmk(3, 0x0800, nested));
    b.Add(bl::TYPE_VMK, bl::DATUM_VMK, BlockBuilder::Vmk(4, 0x1000, nested));
    bl::DatasetView ds;
    ASSERT_TRUE(get_dataset(b.data(), b.size(), ds));

    // Both recovery protectors, in dataset order; 0x1000 and 0x2001 are no kind we unlock.
    bl::Datum first, second, third;
    // Both ends of the range count: 0x0FFF and 0x0800 match, while 0x1000 lies just above. Passing
    // the previous match resumes the search behind it, and null starts from the beginning.
    ASSERT_TRUE(get_vmk_datum_from_range(ds, 0x0800, 0x0FFF, nullptr, first));
    // Byte 8 is the first after the datum header, where the protector's GUID begins, and so tells
    // which of the four was found.
    EXPECT_EQ(first.p[8], 1);
    ASSERT_TRUE(get_vmk_datum_from_range(ds, 0x0800, 0x0FFF, &first, second));
    EXPECT_EQ(second.p[8], 3);
    EXPECT_FALSE(get_vmk_datum_from_range(ds, 0x0800, 0x0FFF, &second, third));
    EXPECT_FALSE(get_vmk_datum_from_range(ds, 0x2000, 0x2000, nullptr, third));

    bl::Datum s, c;
    ASSERT_TRUE(get_nested_datumtype(first, bl::DATUM_STRETCH_KEY, s));
    ASSERT_TRUE(get_nested_datumtype(first, bl::DATUM_AES_CCM, c));
    // The 40 bytes given to the builder plus the 8-byte datum header. The payload below is what
    // follows the 36-byte AES-CCM header: 48 - 36 = 12.
    EXPECT_EQ(c.size, 48u);
    EXPECT_FALSE(get_nested_datumtype(first, bl::DATUM_KEY, s));

    uint8_t* payload = nullptr;
    size_t size = 0;
    ASSERT_TRUE(get_payload_safe(c, &payload, &size));
    EXPECT_EQ(size, 12u);
    // The payload is a heap copy that belongs to the caller and is released with free.
    std::free(payload);

    uint8_t guid[16];
    std::memset(guid, 3, 16);
    ASSERT_TRUE(get_vmk_datum_from_guid(ds, guid, third));
    // Equal pointers, not just equal content: lookups return views into the block, so the block
    // must outlive the datums.
    EXPECT_EQ(third.p, second.p);

    // A walk for a type nobody has ends at the first empty header.
    bl::Datum none;
    EXPECT_FALSE(get_next_datum(ds, -1, bl::DATUM_EXTERNAL_KEY, nullptr, none));

    uint16_t name[8];
    size_t bytes = 0;
    ASSERT_TRUE(get_bl_vol_name(b.data(), b.size(), name, 8, &bytes));
    // The size is in bytes, and one UTF-16 character takes two; no terminator is counted.
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(name[0], 'x');
}

// Sizes that do not fit their container or their type make a datum invalid wherever it is met.
TEST(Datums, SizesAreChecked)
{
    // The rows stand at the limits: 7 is one below the 8-byte header, and 36 is a VMK header with
    // nothing after it, which is allowed. The size 200 fails because the buffer has 64 bytes.
    struct Row {
        const char* what;
        uint16_t size;
        uint16_t valueType;
        bool valid;
    } rows[] = {
        {"below the header", 7, bl::DATUM_KEY, false},
        {"below its type header", 20, bl::DATUM_AES_CCM, false},
        {"unknown value type", 16, 20, false},
        {"past the container", 200, bl::DATUM_KEY, false},
        {"fits", 16, bl::DATUM_KEY, true},
        {"exactly its type header", 36, bl::DATUM_VMK, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> buf(64, 0);
        std::memcpy(buf.data(), &row.size, 2);
        std::memcpy(buf.data() + 4, &row.valueType, 2);
        bl::Datum d;
        EXPECT_EQ(get_header_safe(buf.data(), buf.size(), d), row.valid);
    }

    // A nested datum that claims more than its parent holds is not followed.
    BlockBuilder b;
    std::vector<uint8_t> nested = BlockBuilder::Datum(0, bl::DATUM_STRETCH_KEY, std::vector<uint8_t>(20, 0));
    // The nested datum really has 28 bytes, 8 of header and 20 of content. Its low size byte now
    // claims 200, more than the VMK around it holds.
    nested[0] = 200;
    b.Add(bl::TYPE_VMK, bl::DATUM_VMK, BlockBuilder::Vmk(1, 0x2000, nested));
    bl::DatasetView ds;
    ASSERT_TRUE(get_dataset(b.data(), b.size(), ds));
    bl::Datum vmk, s;
    // The outer datum is intact and is still found; the bad size matters only when the search goes
    // inside it.
    ASSERT_TRUE(get_vmk_datum_from_range(ds, 0x2000, 0x2000, nullptr, vmk));
    EXPECT_FALSE(get_nested_datumtype(vmk, bl::DATUM_STRETCH_KEY, s));
}

}  // namespace
