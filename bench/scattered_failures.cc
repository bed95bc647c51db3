// Times the bookkeeping of a card with many scattered bad sectors: a card in memory, read through
// every pass into an image, once without bad sectors, once with a few and once with many, each
// failing sector costing nothing but the tool's own work. Prints the time each failing read adds
// to the card without any (the median of 5 rounds), so that a cost that grows with the number of
// failing areas shows as a ratio far above 1.
//
//   scattered_failures [FEW MANY]      (default 20 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "services/card_image.h"
#include "services/card_reader.h"
#include "services/read_passes.h"

namespace {

constexpr std::uint64_t sector = 512;
constexpr std::uint64_t card_bytes = std::uint64_t{64} << 20;

// A card of zeros in memory whose chosen sectors fail, as a read from the device reports them.
class ScatteredCard final : public CardVolume {
public:
    explicit ScatteredCard(std::set<std::uint64_t> bad) : bad_(std::move(bad)) {}
    bool seek(std::uint64_t offset) override
    {
        position_ = offset;
        return true;
    }
    std::size_t read(void* buffer, std::size_t size, bool& error) override
    {
        const std::size_t got = read_alone(position_, buffer, size, error);
        position_ += got;
        return got;
    }
    bool length(std::uint64_t& bytes) override
    {
        bytes = card_bytes;
        return true;
    }
    std::size_t read_alone(std::uint64_t offset, void* buffer, std::size_t size, bool& error) override
    {
        error = false;
        std::uint64_t end = std::min<std::uint64_t>(card_bytes, offset + size);
        const auto bad = bad_.lower_bound(offset / sector);
        if (bad != bad_.end() && *bad * sector < end) {
            end = std::max(offset, *bad * sector);
            error = true;
            ++failed_reads;
        }
        std::memset(buffer, 0, end - offset);
        return static_cast<std::size_t>(end - offset);
    }
    std::int64_t failed_reads = 0;

private:
    std::set<std::uint64_t> bad_;
    std::uint64_t position_ = 0;
};

// Reads a card with `count` bad sectors spread evenly through every pass into an image; returns the
// seconds it took and sets `failed` to the failing reads.
double read_card_with(std::size_t count, std::int64_t& failed)
{
    std::set<std::uint64_t> bad;
    const std::uint64_t sectors = card_bytes / sector;
    for (std::size_t i = 0; i < count; ++i) bad.insert((i * 2 + 1) * sectors / (2 * count));
    ScatteredCard card(bad);
    const std::string path = (std::filesystem::temp_directory_path() / "scattered_failures.img").string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".map");
    const auto start = std::chrono::steady_clock::now();
    CardImage image;
    if (!create_card_image(path, card_bytes, true, CardImageSetup{}, image)) std::exit(1);
    bool positioned = false;
    CardReader reader = start_card_reader(card, 0, positioned);
    reader.hooks.image = &image;
    std::vector<char> buffer(1 << 20);
    while (!read_card(reader, buffer.data(), buffer.size()).end) {
    }
    while (!read_later(reader, buffer.data(), buffer.size()).done) {
    }
    finish_card_reading(reader);
    finish_card_image(image);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".map");
    failed = card.failed_reads;
    if (reader.skipped_sectors != static_cast<std::int64_t>(bad.size())) {
        std::fprintf(stderr, "%zu bad sectors, %lld found\n", bad.size(), static_cast<long long>(reader.skipped_sectors));
        std::exit(1);
    }
    return seconds;
}

// The median of five timed rounds of a card with `count` bad sectors; sets `failed` to its failing reads.
double median_time(std::size_t count, std::int64_t& failed)
{
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) times.push_back(read_card_with(count, failed));
    std::sort(times.begin(), times.end());
    return times[2];
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t few = argc > 2 ? std::strtoul(argv[1], nullptr, 10) : 20;
    const std::size_t many = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    std::int64_t none_failed = 0;
    const double none = median_time(0, none_failed);
    std::printf("no bad sectors: %.3f s\n", none);
    double per_read[2];
    int i = 0;
    for (const std::size_t count : {few, many}) {
        std::int64_t failed = 0;
        const double seconds = median_time(count, failed);
        per_read[i++] = std::max(seconds - none, 0.0) / static_cast<double>(failed);
        std::printf("%zu bad sectors: %lld failing reads, %.3f s, %.1f us more per failing read\n", count,
                    static_cast<long long>(failed), seconds, 1e6 * per_read[i - 1]);
    }
    std::printf("time per failing read, %zu against %zu bad sectors: %.2fx\n", many, few, per_read[1] / per_read[0]);
    return 0;
}
