// The platform layer on Windows: standard output, the console and its keys.
#include "platform/platform.h"
#include "platform/windows_common.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <conio.h>
#include <windows.h>

namespace platform {

namespace {

// True when standard output is a console, which shows characters rather than storing bytes.
bool stdout_is_console()
{
    static const bool console = [] {
        DWORD mode = 0;
        return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    }();
    return console;
}

}  // namespace

void write_stdout(const char* text, std::size_t size, bool flush)
{
    if (!stdout_is_console()) {
        // A file or a pipe gets the UTF-8 bytes as printed.
        std::fwrite(text, 1, size, stdout);
        if (flush) std::fflush(stdout);
        return;
    }
    // A console is handed the characters themselves: the runtime would pass it the bytes to be read in a
    // code page, where a name in another script would show as other letters. Line ends become CR LF, as
    // the runtime's text mode writes them.
    std::fflush(stdout);
    std::wstring shown;
    for (const wchar_t c : wide(std::string_view(text, size))) {
        if (c == L'\n') shown += L'\r';
        shown += c;
    }
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < shown.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(shown.size() - done, 16384));
        // A character in two units goes in one call.
        if (done + chunk < shown.size() && shown[done + chunk - 1] >= 0xD800 && shown[done + chunk - 1] <= 0xDBFF) --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(console, shown.data() + done, chunk, &written, nullptr) || written == 0) break;
        done += written;
    }
}

namespace {

// True when `handle` is the console itself: a character device that takes console modes
// (the NUL device and serial ports are character devices too, but no consoles).
bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
           GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

ConsoleFacts console_facts()
{
    ConsoleFacts facts;
    // The call gives the number of attached processes even when the list has no room for them all.
    DWORD ids[2] = {};
    facts.processes = static_cast<int>(GetConsoleProcessList(ids, 2));
    facts.input_is_console = is_console(GetStdHandle(STD_INPUT_HANDLE));
    facts.output_is_console = is_console(GetStdHandle(STD_OUTPUT_HANDLE));
    // A console created hidden, or one that serves a terminal of another system (a program
    // run under a compatibility layer from a shell), has a window nobody sees.
    const HWND window = GetConsoleWindow();
    facts.window_shown = window != nullptr && IsWindowVisible(window) != 0;
    return facts;
}

void wait_for_console_line()
{
    // Keys typed during the run and never read (the scan looks at one key per mebibyte) must not end the wait at once.
    FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
    // The console's own line editing echoes what is typed; Enter ends the line, and Ctrl-C or a closed input ends the wait.
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

namespace {

// Keys from the console; _getch never echoes.
class ConsoleKeys final : public KeySource {
public:
    int next_key() override { return _kbhit() ? _getch() : -1; }
};

}  // namespace

std::unique_ptr<KeySource> open_console_keys()
{
    return std::make_unique<ConsoleKeys>();
}

bool stdout_is_terminal()
{
    return stdout_is_console();
}

}  // namespace platform
