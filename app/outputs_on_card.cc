#include "app/outputs_on_card.h"

#include <string>

#include "services/console.h"

namespace {

// True when the directory `dir` (empty: the current one) lies on `card`.
bool directory_on_card(const StorageDevice& card, const std::string& dir)
{
    StorageDevice place;
    return platform::directory_device(dir, place) && lies_on_card(card, place);
}

// The current directory as the operator knows it, for the message that names it.
std::string current_directory()
{
    const std::string path = platform::current_directory();
    return path.empty() ? std::string(".") : path;
}

}  // namespace

bool lies_on_card(const StorageDevice& card, const StorageDevice& place)
{
    return !place.device.empty() && (place.device == card.device || place.disk == card.device);
}

bool check_outputs_off_card(const RunParams& params, const RunOptions& options)
{
    StorageDevice card;
    if (!platform::card_device(params.volume_path, card)) return true;
    const char* const refusal = "Cannot write onto the card being read: '%s'.\n";
    if (directory_on_card(card, options.output_dir)) {
        say(refusal, options.output_dir.empty() ? current_directory().c_str() : options.output_dir.c_str());
        return false;
    }
    // The image's mapfile lies beside the image.
    for (const std::string& file : {options.image_path, options.report_path, options.html_path}) {
        if (file.empty()) continue;
        if (directory_on_card(card, platform::parent_directory(file))) {
            say(refusal, file.c_str());
            return false;
        }
    }
    return true;
}
