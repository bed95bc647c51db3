// Windows test tool: holds a file open as a viewer or a sync client may, sharing it for reading
// and writing but not for deleting (so it cannot be replaced), until the file RELEASE exists,
// then closes it and exits. HELD is created once the file is open.
//
//   hold_file FILE HELD RELEASE
//
// Exits with 0 after letting go, 2 when FILE cannot be opened.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: hold_file FILE HELD RELEASE\n");
        return 2;
    }
    const HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_file: cannot open %s (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    const HANDLE held = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    while (GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    CloseHandle(file);
    return 0;
}
