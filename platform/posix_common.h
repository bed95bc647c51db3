// What the files of the POSIX platform layer (platform/posix_*.cc) share among themselves. It is no
// part of the seam: the rest of the program includes platform/platform.h alone.
#pragma once

#include <csignal>

#include <termios.h>

namespace platform {

// The terminal settings to restore while terminal_changed is set. posix_console.cc defines them and
// sets them when it takes the keyboard; its signal handlers and the interrupt handler of
// posix_interrupts.cc put the terminal back with them.
extern struct termios saved_terminal;
extern volatile std::sig_atomic_t terminal_changed;

}  // namespace platform
