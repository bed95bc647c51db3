// The platform layer on Linux and other POSIX systems: standard output, the terminal and its keys.
#include "platform/platform.h"
#include "platform/posix_common.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>

#include <termios.h>
#include <unistd.h>

namespace platform {

void write_stdout(const char* text, std::size_t size, bool flush)
{
    std::fwrite(text, 1, size, stdout);
    if (flush) std::fflush(stdout);
}

ConsoleFacts console_facts()
{
    // A terminal here is always one the program was started from, never a window of its own.
    return ConsoleFacts{};
}

void wait_for_console_line()
{
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

bool stdout_is_terminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

// The terminal settings to restore. They live at file scope because the
// signal handlers below, and the interrupt handler of posix_interrupts.cc, must reach them.
struct termios saved_terminal;
volatile std::sig_atomic_t terminal_changed = 0;

namespace {

// Ctrl-C and SIGTERM are handled by the interrupt handler of posix_interrupts.cc; these others end
// or stop the process, so the terminal is put back first.
const int restoring_signals[] = {SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction previous_actions[sizeof restoring_signals / sizeof restoring_signals[0]];

// Returns the settings `cooked` with line editing and echo off, and reads that never wait.
termios raw_terminal_settings(const termios& cooked)
{
    termios raw = cooked;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// Puts the terminal back before the process dies or stops, and takes the
// raw mode up again when a stopped process is continued in the foreground.
extern "C" void restore_terminal_on_signal(int sig)
{
    const int saved_errno = errno;
    if (terminal_changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    if (sig == SIGTSTP) {
        ::raise(SIGSTOP);
        if (terminal_changed && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) {
            const termios raw = raw_terminal_settings(saved_terminal);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        errno = saved_errno;
        return;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved_errno;
}

// Keys from a terminal in the foreground, read without echo and without waiting.
class TerminalKeys final : public KeySource {
public:
    TerminalKeys()
    {
        if (!::isatty(STDIN_FILENO) || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return;
        if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
        struct sigaction action {};
        action.sa_handler = restore_terminal_on_signal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(restoring_signals); ++i)
            ::sigaction(restoring_signals[i], &action, &previous_actions[i]);
        const termios raw = raw_terminal_settings(saved_terminal);
        terminal_changed = 1;
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }

    ~TerminalKeys() override
    {
        if (!terminal_changed) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        terminal_changed = 0;
        for (std::size_t i = 0; i < std::size(restoring_signals); ++i)
            ::sigaction(restoring_signals[i], &previous_actions[i], nullptr);
    }

    int next_key() override
    {
        if (!active_) return -1;
        read_pending_bytes();
        if (pending_.empty()) return -1;
        const int key = pending_.front();
        pending_.pop_front();
        if (key == 27 && drop_escape_sequence_tail()) return sequence_key;
        return key;
    }

private:
    void read_pending_bytes()
    {
        unsigned char bytes[64];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (n <= 0) return;
            pending_.insert(pending_.end(), bytes, bytes + n);
        }
    }

    // A cursor or function key arrives as ESC '[' ... final byte, or ESC 'O' x.
    // It is one key, not Escape, so its tail is taken from the queue with it.
    // Returns true when the ESC just taken began such a sequence.
    bool drop_escape_sequence_tail()
    {
        if (pending_.empty()) return false;
        const unsigned char introducer = pending_.front();
        if (introducer == 'O') {
            pending_.pop_front();
            if (!pending_.empty()) pending_.pop_front();
            return true;
        }
        if (introducer != '[') return false;
        pending_.pop_front();
        while (!pending_.empty()) {
            const unsigned char b = pending_.front();
            pending_.pop_front();
            if (b >= 0x40 && b <= 0x7E) break;
        }
        return true;
    }

    // The code reported for a whole escape sequence: any value but Escape's.
    static constexpr int sequence_key = 0x100;

    bool active_ = false;
    std::deque<unsigned char> pending_;
};

}  // namespace

std::unique_ptr<KeySource> open_console_keys()
{
    return std::make_unique<TerminalKeys>();
}

}  // namespace platform
