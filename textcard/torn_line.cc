#include "textcard/torn_line.h"

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "textcard/written_day_files.h"

namespace {

// The file is read backwards in blocks of this size, up to its last line feed: nearly always within the first.
constexpr std::size_t tail_block = 64 * 1024;

}  // namespace

std::uint64_t torn_line_bytes(std::uint64_t after_last_line_end)
{
    return after_last_line_end % appended_line_length;
}

bool find_torn_line(const std::string& dir, const std::string& name, std::uint64_t length, std::uint64_t& torn)
{
    InputFile* input = platform::open_sole_input_file(dir, name);
    if (input == nullptr) return false;
    std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(length, tail_block)));
    std::uint64_t end = length;       // the bytes from here on hold no line feed
    bool read = true;
    while (end > 0) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(end, block.size()));
        const std::uint64_t start = end - size;
        bool error = false;
        if (!platform::seek_input_file(input, start) ||
            platform::read_input_file(input, block.data(), size, error) != size || error) {
            read = false;
            break;
        }
        const auto line_feed = std::find(block.rbegin() + static_cast<std::ptrdiff_t>(block.size() - size),
                                         block.rend(), '\n');
        if (line_feed != block.rend()) {
            end = start + static_cast<std::uint64_t>(block.rend() - line_feed);
            break;
        }
        end = start;
    }
    platform::close_input_file(input);
    if (read) torn = torn_line_bytes(length - end);
    return read;
}
