// Outputs on the card being read: a file written into the card's file system would overwrite
// the free space whose deleted records the run is recovering.
#pragma once

#include "app/arguments.h"
#include "app/options.h"
#include "platform/platform.h"

// True when a file system on the device `place` lies on the card `card`: on its device, or on a partition of it.
bool lies_on_card(const StorageDevice& card, const StorageDevice& place);

// Checks that the output directory, the image, the report and the page of `options` lie off the card of `params`
// (an image file read as the card has none to lie on); prints the first that does not and returns false.
bool check_outputs_off_card(const RunParams& params, const RunOptions& options);
