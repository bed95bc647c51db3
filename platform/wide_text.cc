#include "platform/wide_text.h"

namespace platform {

namespace {

// One replacement per rejected lead byte: "E2 82 41" gives U+FFFD for E2 (third byte no
// continuation), U+FFFD for 82 (no lead), then 'A'.
constexpr char16_t replacement = 0xFFFD;

// True when `byte` continues a UTF-8 sequence.
bool continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Appends the UTF-8 bytes of the code point `c` (a lone surrogate included) to `out`.
void append_utf8(char32_t c, std::string& out)
{
    // Example: U+00E9 takes the two-byte branch, giving 0xC0|0x03 = C3 and 0x80|0x29 = A9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool starts_with(std::u16string_view text, std::u16string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool is_letter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The sequence's length, and the range of its second byte that keeps it shortest and in range.
        std::size_t length = 0;
        // E0 raised to A0 rejects overlong forms below U+0800, F0 raised to 90 rejects those below
        // U+10000, and F4 capped at 8F keeps the code point within U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // The length check comes first, so text[i + 1] and later bytes are only read inside the
        // string.
        bool valid = length != 0 && i + length <= text.size();
        if (valid) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            valid = second >= low && second <= high;
            for (std::size_t k = 2; valid && k < length; ++k) valid = continuation(static_cast<unsigned char>(text[i + k]));
        }
        if (!valid) {
            out += replacement;
            ++i;
            continue;
        }
        // The lead's payload bits: 0xFF >> 3 = 0x1F for two bytes, 0x0F for three, 0x07 for four.
        char32_t c = lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // Example: U+1F600 less 0x10000 is 0xF600, so the pair is D800+0x3D = D83D, then
            // DC00+0x200 = DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
        i += length;
    }
    return out;
}

std::string utf8_from_utf16(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // Only a high unit followed by a low one is joined; any other unit, a lone surrogate
        // included, is encoded alone.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00), out);
            ++i;
        } else {
            append_utf8(unit, out);
        }
    }
    return out;
}

bool is_device_or_long_form(std::u16string_view path)
{
    return starts_with(path, u"\\\\.\\") || starts_with(path, u"\\\\?\\");
}

std::u16string path_for_file_calls(std::u16string_view given, std::u16string_view full)
{
    // With `full` empty, `given` is kept, so a path is never prefixed from an unknown absolute
    // form; 248 units stay plain, 249 get the prefix.
    if (is_device_or_long_form(given) || full.empty() || full.size() <= longest_plain_path) return std::u16string(given);
    // A share's \\server\share\... takes the prefix in place of its first backslash.
    if (starts_with(full, u"\\\\")) return u"\\\\?\\UNC\\" + std::u16string(full.substr(2));
    return u"\\\\?\\" + std::u16string(full);
}

std::u16string without_long_form_prefix(std::u16string_view path)
{
    // substr(8) drops the eight units of \\?\UNC\, and the two added backslashes restore
    // \\server\share.
    if (starts_with(path, u"\\\\?\\UNC\\")) return u"\\\\" + std::u16string(path.substr(8));
    // The size check keeps path[4] and path[5] inside the string.
    if (path.size() >= 6 && starts_with(path, u"\\\\?\\") && is_letter(path[4]) && path[5] == u':')
        return std::u16string(path.substr(4));
    return std::u16string(path);
}

}  // namespace platform
