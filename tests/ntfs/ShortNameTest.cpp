// The numbers the 8.3 name generator remembers are a hint: on a long mount with many names made
// and deleted in many directories they stay bounded, and a name whose number was forgotten is
// still one the directory does not hold.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Common/Errors.h"
#include "Library/DOSFileName.h"

namespace {

class Directory : public IShortNameDirectory {
public:
    explicit Directory(long long number) : m_number(number) {}
    long long GetRecordNumber() const override { return m_number; }
    unsigned int FindName(const unsigned short* name, int length) override
    {
        ++searches;
        return names.count(std::u16string(reinterpret_cast<const char16_t*>(name), length)) ? ERROR_SUCCESS
                                                                                              : ERROR_FILE_NOT_FOUND;
    }
    std::set<std::u16string> names;
    int searches = 0;

private:
    long long m_number;
};

std::u16string Units(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Six letters and digits of their own for each `n`: a prefix no other number shares.
std::string Prefix(unsigned n)
{
    std::string text(6, '0');
    for (int i = 5; i >= 0; --i, n /= 36)
        text[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    return text;
}

// Makes the short name of `longName` in `directory` and enters it there, as a creation does.
std::u16string Make(CDOSPromptFileName& names, Directory& directory, const std::string& longName)
{
    const std::u16string name = Units(longName);
    unsigned short out[kShortNameUnits] = {};
    EXPECT_EQ(names.CreateDOSPromptFileName(&directory, reinterpret_cast<const unsigned short*>(name.data()),
                                            static_cast<int>(name.size()), out),
              ERROR_SUCCESS);
    const std::u16string made(reinterpret_cast<const char16_t*>(out));
    EXPECT_EQ(directory.names.count(made), 0u) << longName;
    directory.names.insert(made);
    return made;
}

TEST(ShortNames, RememberedNumbersStayBoundedOnALongMount)
{
    CDOSPromptFileName names;
    const size_t bound = 4096;  // a few hundred KiB, however long the mount
    // Files of ever new names made and deleted in turn, across many directories.
    std::vector<Directory> directories;
    for (int d = 0; d < 64; ++d)
        directories.emplace_back(100 + d);
    for (int i = 0; i < 200000; ++i) {
        Directory& directory = directories[i % directories.size()];
        const std::u16string made = Make(names, directory, Prefix(i) + " long.txt");
        directory.names.erase(made);
        ASSERT_LE(names.RememberedCount(), bound) << "after " << i + 1 << " names";
    }
}

TEST(ShortNames, AForgottenNumberStillGivesAFreeName)
{
    CDOSPromptFileName names;
    Directory directory(40);
    // Five names of one prefix; then so many other prefixes that its number is forgotten.
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(Make(names, directory, "Long File Name " + std::to_string(i) + ".txt"),
                  Units("LONGF~" + std::to_string(i) + ".TXT"));
    for (size_t i = 0; i < 2 * CShortFileNameList::kMaxRemembered; ++i)
        Make(names, directory, Prefix(static_cast<unsigned>(i)) + " other.txt");
    directory.searches = 0;
    EXPECT_EQ(Make(names, directory, "Long File Name 6.txt"), Units("LONGF~6.TXT"));
    EXPECT_EQ(directory.searches, 6);  // from 1 again, up to the first free number
    // Remembered again: the next one takes one search.
    directory.searches = 0;
    EXPECT_EQ(Make(names, directory, "Long File Name 7.txt"), Units("LONGF~7.TXT"));
    EXPECT_EQ(directory.searches, 1);
    // A directory forgotten altogether starts again at 1 too, and still finds a free name.
    for (int d = 0; d < 2 * CDOSPromptFileName::kMaxDirectories; ++d) {
        Directory other(1000 + d);
        Make(names, other, "Long File Name.txt");
    }
    EXPECT_EQ(Make(names, directory, "Long File Name 8.txt"), Units("LONGF~8.TXT"));
}

}  // namespace
