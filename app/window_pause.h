// A console window that Windows opened for the program alone (a double-click in Explorer)
// closes the moment the program ends; the program then waits for Enter, so that the operator
// can read what it printed.
#pragma once

#include "platform/platform.h"

// True when the program is to wait for Enter before it ends: its console serves it alone, has a
// window on the screen, and is both its input and its output; never when the console is closing (`closing`).
bool wait_before_closing(const ConsoleFacts& console, bool closing);

// Says "Press Enter to close this window." and waits for Enter, when wait_before_closing says so.
void pause_own_window();
