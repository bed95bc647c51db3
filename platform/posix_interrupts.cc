// The platform layer on Linux and other POSIX systems: the process's start, and Ctrl-C, SIGTERM and
// the other signals that ask it to stop.
#include "platform/platform.h"
#include "platform/posix_common.h"

#include <atomic>
#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// Set by the first Ctrl-C or SIGTERM; the scans poll it and stop in good order. The signal may
// reach any thread, and the card's reading thread polls it too, so it is a lock-free atomic,
// which a signal handler may use.
std::atomic<int> interrupt_seen{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first interrupt only asks the scan to stop; a second one ends the process at
// once, as the operator then wants, with the terminal put back first.
extern "C" void note_interrupt(int sig)
{
    if (interrupt_seen.exchange(1) == 0) return;
    if (terminal_changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void prepare_process()
{
    // A write beyond a file size limit must fail with an error, not end the process.
    ::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM}) {
        // A signal ignored when the program starts (a background job of a script) stays ignored.
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

bool interrupt_requested()
{
    return interrupt_seen.load() != 0;
}

bool closing_requested() { return false; }

bool system_error_boxes_off() { return true; }

void files_closed() {}

}  // namespace platform
