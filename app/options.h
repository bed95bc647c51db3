// Long options on the command line, GNU style: "--name VALUE" or "--name=VALUE",
// anywhere among the positional arguments; "--" ends the options.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "services/run_report.h"

// What the options of one run ask for; a run without options leaves every member as it is here.
struct RunOptions {
    std::string image_path;    // --image: save every byte read into this new file, with a mapfile beside it
    std::string mapfile_path;  // --mapfile: read only the areas this rescue mapfile marks as read
    std::string report_path;   // --report: write a JSON account of the run into this file
    std::string html_path;     // --html: write a page of the run, to open in a browser, into this file
    std::string output_dir;    // --output-dir, -C: where the day or upload files go; empty for the current directory
    bool continue_image = false;  // --continue: go on with the image of --image and its mapfile, made by an earlier run
    bool range_first = false;  // --range-first: read first where the records of the range lie, failing card or not
    bool unique = false;       // --unique: keep one copy of byte-identical lines in the day files
    bool check_crc = false;    // --check-crc: leave out text lines whose checksum does not match
    bool list = false;         // --list: print the drives and devices that can hold a card, then stop
    bool help = false;         // --help: print the usage and the options, then stop
    bool version = false;      // --version: print the banner, then stop
};

// The command line split into options and positional arguments.
struct ParsedCommandLine {
    RunOptions options;
    std::vector<const char*> positional;  // the program name, then the positional arguments in order
    std::string invalid_option;           // the first argument that is no valid option; empty when none
};

// Splits `argv` into its options and its positional arguments; never prints.
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// Prints each option's entry, as option_help_entry() makes it: its name, its value and what it does.
void print_option_help();

// The help entry of an option named `names` ("-C, --output-dir DIR") doing `help`: the names in a
// column of 22 after two spaces, and the words of `help` after them, wrapped so that no line is
// longer than `width`, continuation lines indented to where the description starts. The default
// leaves the last column of an 80-column console free: a line that fills it moves the cursor to
// the next line, where the line end then leaves an empty one.
std::string option_help_entry(const std::string& names, const std::string& help, std::size_t width = 79);

// Returns the options set in `options`, in the order of the help, each named by its long name with '_' for '-'.
std::vector<ReportOption> given_options(const RunOptions& options);
