// RecoverQelSD: recovers logged records from the raw volume of a data logger's SD card.
#include <string>
#include <vector>

#include "app/run.h"
#include "app/window_pause.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    // The program works in UTF-8 throughout, so that a path in any script reaches the file calls whole.
    const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    const int code = run_program(static_cast<int>(arguments.size()), pointers.data());
    // Every file is closed by now; a closing console may let the process end.
    platform::files_closed();
    // Exit code and files stay as they are; only a window of the program's own waits to be read.
    pause_own_window();
    return code;
}
