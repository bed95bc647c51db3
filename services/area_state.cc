/*
 * Turns each area state into its mapfile status character, folding this run's extra states into
 * mapfile ones.
 */
#include "services/area_state.h"

char map_status(AreaState state)
{
    switch (state) {
    // Read but not yet stored shows as untried, so a run that goes on reads it again.
    case AreaState::read:
    case AreaState::range_first:
        return '?';
    case AreaState::front_trimmed:
        return '*';
    case AreaState::unlisted:
        return '-';
    case AreaState::image_lost:
        return 0;
    default:
        return static_cast<char>(state);
    }
}
