#include "services/read_health.h"

#include <algorithm>

#include "services/card_reader.h"
#include "services/card_watch.h"

namespace {

constexpr std::uint64_t sector = card_sector_size;
constexpr std::uint64_t min_skip = 64 * 1024;
constexpr std::uint64_t max_skip = std::uint64_t{1} << 30;

std::uint64_t sector_down(std::uint64_t pos) { return pos - pos % sector; }

// True when, after this many failed reads in a row, a sector read before is tried again to see
// whether the card still answers: after 8, 16, 32, ... failures, so that a long bad area costs few
// such reads while a card that drops out is noticed after a handful.
bool time_to_probe(int failures)
{
    return failures >= 8 && (failures & (failures - 1)) == 0;
}

// Stops reading: the card no longer answers since the first failure of the present row.
void give_up_card(CardReader& reader)
{
    reader.gone = true;
    reader.gone_at = reader.first_failure;
}

}  // namespace

void note_good_read(CardReader& reader, std::uint64_t last_sector)
{
    ++reader.good_reads;
    reader.failures_in_a_row = 0;
    reader.skip = 0;
    reader.good_sector_known = true;
    reader.good_sector = last_sector;
    reader.furthest_good = std::max(reader.furthest_good, last_sector + sector);
}

void note_failed_read(CardReader& reader, std::uint64_t pos)
{
    if (reader.volume->abandoned()) {
        reader.stopped = true;
        return;
    }
    ++reader.failed_reads;
    if (reader.failures_in_a_row == 0) reader.first_failure = pos;
    ++reader.failures_in_a_row;
    // The system's word that the device is gone is checked against a sector read before: some
    // systems give that word for a bad sector too. With no such sector, a row of them decides.
    const bool said_gone = reader.volume->gone();
    if (said_gone && !reader.good_sector_known && reader.failures_in_a_row >= 8) {
        give_up_card(reader);
        return;
    }
    if (!reader.good_sector_known || !(said_gone || time_to_probe(reader.failures_in_a_row))) return;
    // A sector that could be read before and cannot be now: the card itself is gone, not one area of it.
    if (reader.probe.data() == nullptr) reader.probe = make_card_buffer(sector);
    bool error = false;
    reader.reposition = true;
    reader.volume->read_alone(reader.good_sector, reader.probe.data(), sector, error);
    if (reader.volume->abandoned()) reader.stopped = true;
    else if (error) give_up_card(reader);
}

std::uint64_t next_skip(CardReader& reader)
{
    std::uint64_t limit = max_skip;
    if (reader.length_known) limit = std::clamp(sector_down(reader.length / 100), min_skip, max_skip);
    if (reader.skip == 0) reader.skip = min_skip;
    const std::uint64_t skip = reader.skip;
    reader.skip = std::min(reader.skip * 2, limit);
    return std::min(skip, limit);
}
