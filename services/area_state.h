// The states an area of the card can be in while a run reads it, as the statuses of the map of what
// the run made of the card; the image's mapfile gives each its mapfile status.
#pragma once

// Where an area of the card stands, as its status in the map of what the run made of the card.
enum class AreaState : char {
    read = 'r',           // read, and handed to the scan: its records are not known to be stored yet
    stored = '+',         // read, and its records are stored for good (in the image's map only)
    untried = '?',        // stepped over by a skip, never tried
    failed_block = '*',   // failed as part of a block read
    front_trimmed = 'T',  // ...and its first sectors were tried alone, up to one that failed
    non_scraped = '/',    // both edges trimmed: each sector left is to be tried alone once
    bad = '-',            // failed alone: it is not tried again
    unlisted = 'x',       // the mapfile of the image read does not list it as read: it is not tried
    range_first = 'p',    // near samples that held records of the range: the first pass reads it before the rest
    image_lost = 'e',     // in a sector an earlier run read in part, and its image cannot give it: not tried
};

// The mapfile status character of an area in state `state`; 0 for one the mapfile leaves as it was.
char map_status(AreaState state);
