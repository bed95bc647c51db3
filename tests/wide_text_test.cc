// Paths in every script: the UTF-8 and UTF-16 forms the Windows layer converts between, the long
// form it gives paths beyond MAX_PATH, and files named outside the ANSI code page through the seam.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/wide_text.h"
#include "tests/test_support.h"

namespace {

using platform::path_for_file_calls;
using platform::utf16_from_utf8;
using platform::utf8_from_utf16;
using platform::without_long_form_prefix;

// Polish, Greek and Japanese letters, and a letter beyond the Basic Multilingual Plane.
struct Text {
    std::string utf8;
    std::u16string utf16;
};
const std::vector<Text> texts = {
    {"card.img", u"card.img"},
    {"Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", u"Za\u017C\u00F3\u0142\u0107"},
    {"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC", u"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC"},
    {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\\x", u"\u65E5\u672C\u8A9E\\x"},
    {"\xF0\x9F\x93\x81 a", u"\U0001F4C1 a"},
    {"", u""},
};

TEST(WideText, TextConvertsBetweenUtf8AndUtf16BothWays)
{
    for (const Text& text : texts) {
        EXPECT_EQ(utf16_from_utf8(text.utf8), text.utf16) << text.utf8;
        EXPECT_EQ(utf8_from_utf16(text.utf16), text.utf8) << text.utf8;
    }
}

// Bytes that start no valid sequence become U+FFFD one by one, and what follows them is read as usual.
TEST(WideText, BytesThatAreNoUtf8BecomeReplacementCharacters)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"a\x80z", u"a\uFFFDz"},               // a continuation byte alone
        {"\xC0\xAFz", u"\uFFFD\uFFFDz"},       // an overlong '/', which must not become a separator
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // an overlong three-byte form
        {"\xE6\x97", u"\uFFFD\uFFFD"},         // cut short at the end
        {"\xE6\x97z", u"\uFFFD\uFFFDz"},       // cut short by an ASCII letter
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xFF", u"\uFFFD"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
}

// A Windows name may hold a surrogate without its pair; it must come back unchanged, or the file
// that the name was read from could not be opened by it.
TEST(WideText, ALoneSurrogateConvertsBackUnchanged)
{
    for (const std::u16string name : {u"a\xD800.txt", u"\xDC01", u"x\xDBFF"}) {
        const std::string utf8 = utf8_from_utf16(name);
        EXPECT_EQ(utf8.size(), name.size() + 2);
        EXPECT_EQ(utf16_from_utf8(utf8), name);
    }
}

TEST(WideText, OnlyAPathTooLongForTheFileCallsTakesTheLongForm)
{
    const std::u16string dir = u"C:\\data\\" + std::u16string(200, u'd');
    // The absolute form at the limit, and one character beyond it.
    const std::u16string at_limit = dir + u"\\" + std::u16string(platform::longest_plain_path - dir.size() - 1, u'f');
    const std::u16string beyond = at_limit + u"g";
    const std::u16string share = u"\\\\server\\share\\" + std::u16string(240, u's');
    struct Case {
        std::u16string given;
        std::u16string full;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"out\\20240315.txt", u"C:\\data\\out\\20240315.txt", u"out\\20240315.txt"},
        {u"f", at_limit, u"f"},
        {u"g", beyond, u"\\\\?\\" + beyond},
        {beyond, beyond, u"\\\\?\\" + beyond},
        {share, share, u"\\\\?\\UNC\\server\\share\\" + std::u16string(240, u's')},
        // Device paths and paths in long form are the system's already.
        {u"\\\\.\\E:", beyond, u"\\\\.\\E:"},
        {u"\\\\?\\" + beyond, u"\\\\?\\" + beyond, u"\\\\?\\" + beyond},
        // Without an absolute form the path goes as it was given, for the call to refuse.
        {beyond, u"", beyond},
    };
    ASSERT_EQ(at_limit.size(), platform::longest_plain_path);
    for (const Case& c : cases)
        EXPECT_EQ(path_for_file_calls(c.given, c.full), c.expected) << utf8_from_utf16(c.given);
}

TEST(WideText, TheLongFormPrefixComesOffDrivesAndSharesOnly)
{
    struct Case {
        std::u16string path;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"\\\\?\\C:\\", u"C:\\"},
        {u"\\\\?\\UNC\\server\\share\\", u"\\\\server\\share\\"},
        {u"\\\\?\\Volume{0b1c}\\", u"\\\\?\\Volume{0b1c}\\"},
        {u"D:\\", u"D:\\"},
        {u"\\\\.\\E:", u"\\\\.\\E:"},
    };
    for (const Case& c : cases) EXPECT_EQ(without_long_form_prefix(c.path), c.expected) << utf8_from_utf16(c.path);
}

// The path of the UTF-8 `text`, made as the standard library takes UTF-8 on every system.
std::filesystem::path path_of_utf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Files named in Polish, Greek and Japanese are created, found, read and replaced under exactly those
// names, whatever the system's ANSI code page could hold.
TEST(WideText, FilesNamedInAnyScriptKeepTheirNames)
{
    TempDir temp;
    for (const Text& text : texts) {
        if (text.utf8.empty() || text.utf8.find('\\') != std::string::npos) continue;
        const std::filesystem::path made = path_of_utf8(temp.path()) / path_of_utf8(text.utf8 + "-dir");
        ASSERT_TRUE(std::filesystem::create_directory(made)) << text.utf8;
        const std::string dir = platform::path_in_directory(temp.path(), text.utf8 + "-dir");
        ASSERT_TRUE(platform::is_directory(dir)) << text.utf8;
        const std::string name = text.utf8 + ".img";
        CreateResult result = CreateResult::failed;
        OutputFile* file = platform::create_new_file(dir, name + ".new", result);
        ASSERT_NE(file, nullptr) << text.utf8;
        ASSERT_TRUE(platform::write_file(file, "bytes\n", 6));
        ASSERT_TRUE(platform::close_file(file));
        ASSERT_TRUE(platform::replace_file(dir, name + ".new", name)) << text.utf8;
        EXPECT_EQ(platform::find_entries(dir, "*.img"), std::vector<std::string>{name});
        EXPECT_TRUE(platform::is_volume_file(platform::path_in_directory(dir, name))) << text.utf8;
        EXPECT_EQ(platform::file_name(platform::path_in_directory(dir, name)), name);
        // The name on the disk is the one given, letter for letter.
        std::vector<std::string> on_disk;
        for (const auto& entry : std::filesystem::directory_iterator(made)) {
            const std::u8string units = entry.path().filename().u8string();
            on_disk.emplace_back(units.begin(), units.end());
        }
        EXPECT_EQ(on_disk, std::vector<std::string>{name});
        InputFile* input = platform::open_input_file(dir, name);
        ASSERT_NE(input, nullptr) << text.utf8;
        char buffer[16] = {};
        bool error = false;
        EXPECT_EQ(platform::read_input_file(input, buffer, sizeof buffer, error), 6u);
        platform::close_input_file(input);
        EXPECT_TRUE(platform::remove_file(dir, name)) << text.utf8;
    }
}

}  // namespace
