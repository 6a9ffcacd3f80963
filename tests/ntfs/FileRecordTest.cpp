/*
 * Exercises CFileRecord on FILE records built in memory, with no volume behind them. The tests
 * start from InitializeEmptyFileRecord, copy the result into a malloc'ed buffer and hand that to a
 * CFileRecord, which they then query, fill or flush. MakeRecord goes one step further: its Flush
 * ends in MemoryWriter, which gives the bytes as they would reach the disk, update sequence
 * applied. Valid takes such disk bytes back through a new CFileRecord, so the damage table can
 * check one altered copy at a time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "LeView.h"
#include "Library/FileRecord.h"

namespace {
struct MemoryWriter : IFileRecordWriter {
    std::vector<uint8_t> last;
    unsigned int WriteFileRecord(long long, const void* image) override
    {
        // The interface passes no length, so `size` must equal the record size before Flush is
        // called. The bytes are copied because the caller's image need not outlive the call.
        last.assign(static_cast<const uint8_t*>(image), static_cast<const uint8_t*>(image) + size);
        return 0;
    }
    int size = 1024;
};

// A new record in disk form with a resident unnamed $DATA of `value` bytes.
std::vector<uint8_t> MakeRecord(int size, int value = 10)
{
    // The zero fill matters: InitializeEmptyFileRecord looks at the old in-use flag and sequence
    // number, and zeros mean a free record whose sequence number becomes 1.
    std::vector<uint8_t> image(static_cast<size_t>(size), 0);
    long long number = 42;
    EXPECT_EQ(CFileRecord::InitializeEmptyFileRecord(image.data(), size, &number), 1);
    CRecord* r = nullptr;
    (void)r;
    // Add the attribute through a record object, then take its disk form.
    void* buf = std::malloc(static_cast<size_t>(size));
    // The record gets its own malloc'ed copy, which is handed over and not freed here; `image`
    // stays a separate buffer.
    std::memcpy(buf, image.data(), static_cast<size_t>(size));
    MemoryWriter w;
    w.size = size;
    CFileRecord rec(number, buf, size, nullptr, &w);
    EXPECT_TRUE(rec.IsValid());
    // A resident attribute has a 0x18-byte header before its value, so the default 10 bytes ask
    // for 0x22 in all.
    CAttribute data(0x18 + value, 1, nullptr);
    data.SetType(AttributeData);
    std::vector<uint8_t> bytes(static_cast<size_t>(value), 0xAB);
    data.SetData(bytes.data(), value);
    EXPECT_NE(rec.InsertAttribute(&data, 0), nullptr);
    rec.SetUsedFlag();
    EXPECT_EQ(rec.Flush(), 0u);
    return w.last;
}

bool Valid(std::vector<uint8_t> image)
{
    // Works on a copy, so the caller's bytes stay in disk form. The number 42 need not be the one
    // the image was made with: InitialisedGeometry makes record 7 and still expects true. No
    // writer is needed because nothing is flushed.
    void* buf = std::malloc(image.size());
    std::memcpy(buf, image.data(), image.size());
    CFileRecord rec(42, buf, static_cast<int>(image.size()), nullptr, nullptr);
    return rec.IsValid();
}
} // namespace

TEST(FileRecord, InitialisedGeometry)
{
    // The update sequence array starts at 0x30 and holds one number plus one entry for each
    // 512-byte stride. For 1024 bytes that is 1 + 2 = 3 entries ending at 0x36, rounded up to
    // 0x38; for 4096 it is 1 + 8 = 9 entries ending at 0x42, rounded up to 0x48. The used size
    // adds 8 bytes for the end marker.
    struct Row {
        int size, count, first;
    } rows[] = {{1024, 3, 0x38}, {4096, 9, 0x48}};
    for (auto& r : rows) {
        std::vector<uint8_t> image(static_cast<size_t>(r.size), 0);
        long long n = 7;
        ASSERT_EQ(CFileRecord::InitializeEmptyFileRecord(image.data(), r.size, &n), 1);
        LeView v(image.data(), image.size());
        EXPECT_EQ(v.u16(6), r.count);
        EXPECT_EQ(v.u16(0x14), r.first);
        EXPECT_EQ(v.u32(0x18), static_cast<uint32_t>(r.first + 8));
        EXPECT_EQ(v.u16(0x10), 1);
        EXPECT_TRUE(Valid(image));
    }
}

TEST(FileRecord, SequenceNumberSkipsZeroAndInUseRecordsAreRefused)
{
    std::vector<uint8_t> image(1024, 0);
    long long n = 7;
    CFileRecord::InitializeEmptyFileRecord(image.data(), 1024, &n);
    // Raising 0xFFFF wraps to 0, which is passed over, so the next sequence number is 1.
    PutLe16(&image[0x10], 0xFFFF);
    ASSERT_EQ(CFileRecord::InitializeEmptyFileRecord(image.data(), 1024, &n), 1);
    EXPECT_EQ(GetLe16(&image[0x10]), 1);
    // Bit 0 at 0x16 marks the record as in use. The call must then return 0 and leave every byte
    // as it was.
    PutLe16(&image[0x16], 1);
    std::vector<uint8_t> before = image;
    EXPECT_EQ(CFileRecord::InitializeEmptyFileRecord(image.data(), 1024, &n), 0);
    EXPECT_EQ(image, before);
}

TEST(FileRecord, CorruptRecordsAreInvalidNotFatal)
{
    const std::vector<uint8_t> good = MakeRecord(1024);
    ASSERT_TRUE(Valid(good));
    // `damage` edits the memory form, where the only attribute starts at 0x38. Most rows break one
    // bound: a name of 40 units at 0x18, for example, would end at 0x18 + 80 = 0x68, past the end
    // of an attribute holding 10 bytes of value.
    struct Row {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } rows[] = {
        {"signature", [](auto& b) { b[0] = 'X'; }},
        {"update sequence count", [](auto& b) { PutLe16(&b[6], 2); }},
        {"update sequence offset", [](auto& b) { PutLe16(&b[4], 1020); }},
        {"second stride", [](auto& b) { b[1022] ^= 1; }},
        {"first attribute offset past used", [](auto& b) { PutLe16(&b[0x14], 0x3F0); }},
        {"first attribute offset inside header", [](auto& b) { PutLe16(&b[0x14], 0x10); }},
        {"used above allocated", [](auto& b) { PutLe32(&b[0x18], 2000); }},
        {"allocated not the record size", [](auto& b) { PutLe32(&b[0x1C], 4096); }},
        {"attribute length 0", [](auto& b) { PutLe32(&b[0x38 + 4], 0); }},
        {"attribute past used", [](auto& b) { PutLe32(&b[0x38 + 4], 0x200); }},
        {"attribute type bits", [](auto& b) { PutLe32(&b[0x38], 0x81); }},
        {"value past attribute", [](auto& b) { PutLe32(&b[0x38 + 0x10], 0x100); }},
        {"name past attribute", [](auto& b) { b[0x38 + 9] = 40; PutLe16(&b[0x38 + 10], 0x18); }},
        {"no end marker", [](auto& b) { std::memset(&b[0x58], 0x41, 1024 - 0x58 - 2); PutLe32(&b[0x18], 1024); }},
    };
    for (auto& r : rows) {
        // A new copy for each row keeps one row's damage out of the next.
        std::vector<uint8_t> bad = good;
        // Damage the memory form, then put the update sequence back on.
        CRecord::FixupRecord(reinterpret_cast<_RECORD_HEADER*>(bad.data()), 1024);
        r.damage(bad);
        // The row's text picks the branch, so renaming a row can change its test. Rows about the
        // update sequence skip GenerateFixup, which works from those very fields: three entries
        // from offset 1020 would run to 1026, past the record. For the second stride the first
        // flip is just saved as ordinary data, so byte 1022 is flipped again afterwards to make
        // the stride's tail differ from the sequence number.
        if (std::string(r.what) != "second stride" && std::string(r.what).find("update") == std::string::npos)
            CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(bad.data()), 1024);
        else if (std::string(r.what) == "second stride")
            CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(bad.data()), 1024), bad[1022] ^= 1;
        EXPECT_FALSE(Valid(bad)) << r.what;
    }
}

TEST(FileRecord, FreeSpaceAndFullInsertion)
{
    std::vector<uint8_t> image(1024, 0);
    long long n = 1;
    CFileRecord::InitializeEmptyFileRecord(image.data(), 1024, &n);
    void* buf = std::malloc(1024);
    std::memcpy(buf, image.data(), 1024);
    CFileRecord rec(1, buf, 1024, nullptr, nullptr);
    ASSERT_TRUE(rec.IsValid());
    // Used 0x40; insert an attribute that leaves 120 bytes free: below the 128
    // a non-strict insertion wants.
    CAttribute a(1024 - 0x40 - 8 - 120, 1, nullptr);
    a.SetType(AttributeData);
    ASSERT_NE(rec.InsertAttribute(&a, 1), nullptr);
    // Worked out from the used size in the image, not from GetFreeSpaceSize, so the two can be
    // compared. The attribute is 832 bytes, used becomes 64 + 832 = 896, and 1024 - 896 - 8 leaves
    // 120. Non-strict callers are told 0, strict ones 120.
    int free = 1024 - static_cast<int>(GetLe32(rec.GetImage() + 0x18)) - 8;
    ASSERT_EQ(free, 120);
    EXPECT_EQ(rec.GetFreeSpaceSize(0), 0);
    EXPECT_EQ(rec.GetFreeSpaceSize(1), 120);
    std::vector<uint8_t> before(rec.GetImage(), rec.GetImage() + 1024);
    // At 128 bytes this is 8 more than even a strict insertion can have. A refused insertion must
    // not move or change any byte.
    CAttribute big(free + 8, 1, nullptr);
    big.SetType(AttributeData);
    EXPECT_EQ(rec.InsertAttribute(&big, 1), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(rec.GetImage(), rec.GetImage() + 1024), before);
}

TEST(FileRecord, LookupByTypeNameAndIndex)
{
    std::vector<uint8_t> image(1024, 0);
    long long n = 1;
    CFileRecord::InitializeEmptyFileRecord(image.data(), 1024, &n);
    void* buf = std::malloc(1024);
    std::memcpy(buf, image.data(), 1024);
    CFileRecord rec(1, buf, 1024, nullptr, nullptr);
    unsigned short stream[] = {'s', 0};
    for (int i = 0; i < 2; ++i) {
        CAttribute a(0x20, 1, nullptr);
        a.SetType(AttributeFileName);
        rec.InsertAttribute(&a, 0);
    }
    // The named attribute goes in before the unnamed one, so the index check at the end proves
    // sorting and not just insertion order.
    CAttribute named(0x28, 1, stream);
    named.SetType(AttributeData);
    rec.InsertAttribute(&named, 0);
    CAttribute unnamed(0x20, 1, nullptr);
    unnamed.SetType(AttributeData);
    rec.InsertAttribute(&unnamed, 0);
    ASSERT_TRUE(rec.IsValid());
    EXPECT_NE(rec.GetAttribute(AttributeFileName, nullptr, 0, 1), nullptr);
    EXPECT_EQ(rec.GetAttribute(AttributeFileName, nullptr, 0, 2), nullptr);
    // A null name with length 0 matches only unnamed attributes. Index 1 below therefore finds
    // nothing, although a second $DATA exists under the name.
    CAttribute* d = rec.GetAttribute(AttributeData, nullptr, 0, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetNameSize(), 0);
    EXPECT_EQ(rec.GetAttribute(AttributeData, nullptr, 0, 1), nullptr);
    EXPECT_EQ(rec.GetAttribute(AttributeData, stream, 1, 0)->GetNameSize(), 1);
    // Sorted order: the unnamed $DATA sorts before the named one.
    EXPECT_LT(rec.GetAttributeIndex(d), rec.GetAttributeIndex(rec.GetAttribute(AttributeData, stream, 1, 0)));
}

TEST(FileRecord, EveryWriteRaisesTheUpdateSequenceNumber)
{
    std::vector<uint8_t> image = MakeRecord(1024);
    void* buf = std::malloc(1024);
    std::memcpy(buf, image.data(), 1024);
    MemoryWriter w;
    CFileRecord rec(42, buf, 1024, nullptr, &w);
    ASSERT_TRUE(rec.IsValid());
    // Taken after the constructor has put the real stride tails back and before Flush, so it is
    // the plain content to compare with.
    std::vector<uint8_t> memory(rec.GetImage(), rec.GetImage() + 1024);
    uint16_t usn = GetLe16(&image[0x30]);
    ASSERT_EQ(rec.Flush(), 0u);
    EXPECT_EQ(GetLe16(&w.last[0x30]), static_cast<uint16_t>(usn + 1));
    // Offset 510 is the tail of the first stride, which on disk carries the sequence number in
    // place of its own two bytes.
    EXPECT_EQ(GetLe16(&w.last[510]), static_cast<uint16_t>(usn + 1));
    // The written image reads back as the memory image, with the new number.
    std::vector<uint8_t> back = w.last;
    ASSERT_EQ(CRecord::FixupRecord(reinterpret_cast<_RECORD_HEADER*>(back.data()), 1024), 1);
    PutLe16(&memory[0x30], static_cast<uint16_t>(usn + 1));
    EXPECT_EQ(back, memory);
}
