// Runs a program on a new pseudo-terminal as its controlling terminal, with
// keys typed before it starts, and records everything it prints.
//
//   pty_run [--output-file] [--echo] [--type-after TEXT LATER_KEYS] KEYS OUTPUT PROGRAM [ARGS...]
//
// KEYS is a string in which \e stands for Escape and \c for Ctrl-C. The terminal
// starts without echo and without output processing, so OUTPUT holds the
// program's bytes as they are. With --output-file only the keyboard is the
// terminal: the program writes into the file OUTPUT itself, as a run whose output
// is redirected does. With --echo the terminal echoes what is typed, as a shell's
// does, so that OUTPUT shows the keys the program lets the terminal echo. With
// --type-after, LATER_KEYS are typed once the program has printed TEXT, while it
// runs (not with --output-file).
// The exit status is the program's; 99 when the program left the terminal in
// other settings than it found it; 98 when the program ended before LATER_KEYS
// could be typed while it ran.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string decode_keys(const char* text)
{
    std::string keys;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\\' && p[1] == 'e') {
            keys += '\x1b';
            ++p;
        } else if (p[0] == '\\' && p[1] == 'c') {
            keys += '\x03';
            ++p;
        } else {
            keys += *p;
        }
    }
    return keys;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    bool output_file = false;
    bool echo = false;
    const char* type_after = nullptr;  // the text after which the later keys are typed
    std::string later_keys;
    for (;;) {
        if (argc > 1 && std::strcmp(argv[1], "--output-file") == 0) {
            output_file = true;
            --argc;
            ++argv;
        } else if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) {
            echo = true;
            --argc;
            ++argv;
        } else if (argc > 3 && std::strcmp(argv[1], "--type-after") == 0) {
            type_after = argv[2];
            later_keys = decode_keys(argv[3]);
            argc -= 3;
            argv += 3;
        } else {
            break;
        }
    }
    if (argc < 4 || (output_file && type_after != nullptr)) {
        std::fprintf(stderr,
                     "usage: pty_run [--output-file] [--echo] [--type-after TEXT LATER_KEYS] KEYS OUTPUT PROGRAM [ARGS...]\n");
        return 2;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 2;
    const char* slave_name = ptsname(master);
    const int slave = open(slave_name, O_RDWR | O_NOCTTY);
    termios settings{};
    tcgetattr(slave, &settings);
    if (echo)
        settings.c_lflag |= ECHO | ECHOCTL;
    else
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &settings);
    tcgetattr(slave, &settings);

    const std::string keys = decode_keys(argv[1]);
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return 2;

    const pid_t child = fork();
    if (child == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        if (output_file) {
            const int file = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (file < 0) _exit(127);
            dup2(file, 1);
            dup2(file, 2);
            close(file);
        } else {
            dup2(slave, 1);
            dup2(slave, 2);
        }
        close(master);
        close(slave);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    close(slave);

    // The program's file is its own; what reaches the terminal then is only read, so that it never blocks.
    std::FILE* output = output_file ? nullptr : std::fopen(argv[2], "wb");
    if (!output_file && !output) return 2;
    char buffer[4096];
    std::string seen;  // what the program printed, while the later keys wait for TEXT in it
    bool typed_late = false;
    bool typed_while_running = false;
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the program and its terminal are gone
        if (output) std::fwrite(buffer, 1, static_cast<std::size_t>(n), output);
        if (type_after == nullptr || typed_late) continue;
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find(type_after) == std::string::npos) continue;
        if (write(master, later_keys.data(), later_keys.size()) != static_cast<ssize_t>(later_keys.size())) return 2;
        typed_late = true;
        // The terminal takes the keys as they are written: they were typed while the program ran
        // when it has not ended after the write.
        int early = 0;
        typed_while_running = waitpid(child, &early, WNOHANG) == 0;
        if (!typed_while_running) {
            std::fprintf(stderr, "pty_run: the program ended before the later keys were typed\n");
            return 98;
        }
    }
    if (output) std::fclose(output);
    if (type_after != nullptr && !typed_late) {
        std::fprintf(stderr, "pty_run: the program never printed '%s'\n", type_after);
        waitpid(child, nullptr, 0);
        return 98;
    }

    int status = 0;
    waitpid(child, &status, 0);
    termios after{};
    tcgetattr(master, &after);
    if (!same_settings(settings, after)) {
        std::fprintf(stderr, "pty_run: the terminal was not restored\n");
        return 99;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
