#include "app/window_pause.h"

#include "services/console.h"

bool wait_before_closing(const ConsoleFacts& console, bool closing)
{
    // A prompt or a script shares its console with the program, and stays open after it; input or
    // output elsewhere means someone else reads what the program prints, or nobody can press Enter;
    // in a window nobody sees, nobody can press it either.
    return console.processes == 1 && console.input_is_console && console.output_is_console &&
           console.window_shown && !closing;
}

void pause_own_window()
{
    if (!wait_before_closing(platform::console_facts(), platform::closing_requested())) return;
    say("\nPress Enter to close this window.");
    platform::wait_for_console_line();
}
