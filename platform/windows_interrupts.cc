// The platform layer on Windows: the process's start, and Ctrl-C, Ctrl-Break and the close of
// the console, which ask it to stop.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

namespace {

// Set by the first Ctrl-C, Ctrl-Break or console close; the scans poll it and stop in good order.
volatile LONG interrupt_seen = 0;

// Set when the console closes, the user logs off or the system shuts down: the process has
// only seconds left, so the run skips what can wait for the next run.
volatile LONG closing_seen = 0;

// Set by the main thread once every file of the run is closed; a closing console waits for it.
HANDLE files_closed_event = nullptr;

// How long a closing console is held open for the files to be closed: within the five
// seconds Windows grants before it ends the process.
constexpr DWORD close_wait_milliseconds = 4000;

// The first interrupt only asks the scan to stop; for a second Ctrl-C the default
// handling ends the process at once. When the console closes, or the user logs off or the
// system shuts down, the process ends as soon as this returns, so it waits until the main
// thread has stopped and closed its files, buffered lines written.
BOOL WINAPI note_interrupt(DWORD event)
{
    const bool first = InterlockedExchange(&interrupt_seen, 1) == 0;
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        InterlockedExchange(&closing_seen, 1);
        if (files_closed_event != nullptr) WaitForSingleObject(files_closed_event, close_wait_milliseconds);
        return TRUE;
    }
    return first ? TRUE : FALSE;
}

}  // namespace

void prepare_process()
{
    // A pulled card, a reader that lost contact or an empty slot must fail the call that meets it,
    // not stop the run at a "No Disk" box that nobody may be there to answer.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    files_closed_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

bool interrupt_requested()
{
    return interrupt_seen != 0;
}

bool closing_requested()
{
    return closing_seen != 0;
}

bool system_error_boxes_off()
{
    const UINT wanted = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
    return (GetErrorMode() & wanted) == wanted;
}

void files_closed()
{
    if (files_closed_event != nullptr) SetEvent(files_closed_event);
}

}  // namespace platform
