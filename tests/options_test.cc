/*
 * Tests the command-line front end. parse_command_line separates options from positional
 * arguments. run_program stops after the banner on an invalid option, or on --help or --version.
 * option_help_entry wraps option descriptions at word boundaries. Whole-program runs go through
 * capture_output and captured_output, so each run's printed text is compared whole, along with its
 * exit code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "app/run.h"
#include "tests/test_support.h"

namespace {

struct OptionCase {
    std::vector<const char*> args;            // the user arguments, without the program name
    std::vector<std::string> positional;      // what stays positional, in order
    const char* invalid;                      // the argument reported as invalid; empty when none
    const char* image;                        // the --image value taken
    const char* mapfile;                      // the --mapfile value taken
};

// Each OptionCase listed in the Table instantiation below runs through
// SplitsOptionsFromPositionalArguments.
class OptionParsing : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionParsing, SplitsOptionsFromPositionalArguments)
{
    const OptionCase c = GetParam();
    // The program name goes first, and the test expects it back as positional[0].
    std::vector<const char*> argv = {"RecoverQelSD"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ParsedCommandLine parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_FALSE(parsed.positional.empty());
    EXPECT_STREQ(parsed.positional[0], "RecoverQelSD");
    // Compared as strings after the program name, since positional holds C strings (hence
    // EXPECT_STREQ above).
    EXPECT_EQ(std::vector<std::string>(parsed.positional.begin() + 1, parsed.positional.end()), c.positional);
    EXPECT_EQ(parsed.invalid_option, c.invalid);
    EXPECT_EQ(parsed.options.image_path, c.image);
    EXPECT_EQ(parsed.options.mapfile_path, c.mapfile);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionParsing, testing::Values(
    OptionCase{{"E", "20240101", "20240131"}, {"E", "20240101", "20240131"}, "", "", ""},
    OptionCase{{"--image", "a.img", "E", "20240101", "20240131"}, {"E", "20240101", "20240131"}, "", "a.img", ""},
    OptionCase{{"E", "--image=a.img", "20240101", "20240131", "--mapfile", "m"},
               {"E", "20240101", "20240131"}, "", "a.img", "m"},
    // "--" ends the options: what follows is positional even when it looks like one.
    OptionCase{{"E", "20240101", "--", "20240131", "--ab"}, {"E", "20240101", "20240131", "--ab"}, "", "", ""},
    // A single dash that is no known alias stays positional, so such identifiers work as before.
    OptionCase{{"E", "20240101", "20240131", "-AB1"}, {"E", "20240101", "20240131", "-AB1"}, "", "", ""},
    OptionCase{{"-", "20240101"}, {"-", "20240101"}, "", "", ""},
    OptionCase{{"E", "--bogus", "20240101"}, {"E", "20240101"}, "--bogus", "", ""},
    OptionCase{{"E", "20240101", "--image"}, {"E", "20240101"}, "--image", "", ""},
    OptionCase{{"--image=", "E"}, {"E"}, "--image=", "", ""},
    OptionCase{{"--help=yes"}, {}, "--help=yes", "", ""},
    OptionCase{{"--imag", "x"}, {"x"}, "--imag", "", ""},
    // The first invalid option is the one reported.
    OptionCase{{"--one", "--two"}, {}, "--one", "", ""},
    // A later value of the same option wins.
    OptionCase{{"--image", "a", "--image", "b"}, {}, "", "b", ""}));

// Printed first by every run, help and version included; the expected outputs below are built on
// it.
const char banner[] = "RecoverQelSD V1.01 - recovers logged records from data logger SD cards\n\n";

// Prepends the program name, runs the whole program with its output captured, and returns the
// printed text; the exit code comes back through code.
std::string run(std::vector<const char*> args, int& code)
{
    args.insert(args.begin(), "RecoverQelSD");
    capture_output();
    code = run_program(static_cast<int>(args.size()), args.data());
    return captured_output();
}

TEST(RunProgramOptions, InvalidOptionStopsAfterTheBanner)
{
    int code = 0;
    EXPECT_EQ(run({"E", "20240101", "20240131", "--nope"}, code), std::string(banner) + "Invalid option '--nope'.\n");
    EXPECT_EQ(code, 1);
    // Reported before any positional check.
    EXPECT_EQ(run({"--image"}, code), std::string(banner) + "Invalid option '--image'.\n");
    EXPECT_EQ(code, 1);
}

TEST(OptionHelp, DescriptionsWrapAtWordsWithinTheWidth)
{
    struct Case {
        const char* name;
        std::string names;
        std::string help;
        std::size_t width;
        std::string entry;
    };
    // Twenty-five spaces: the description column for any name that fits the two-space indent plus
    // padding.
    const std::string column(25, ' ');
    const std::vector<Case> cases = {
        {"fits on one line", "--help", "print this help and stop", 79,
         "  --help                 print this help and stop\n"},
        {"a word that would pass the width goes on", "--list", "aaaa bbbb cccc", 34,
         "  --list                 aaaa bbbb\n" + column + "cccc\n"},
        {"a word that ends exactly at the width stays", "--list", "aaaa bbbb cccc", 39,
         "  --list                 aaaa bbbb cccc\n"},
        {"several continuation lines", "-C, --output-dir DIR", "one two three four five six", 35,
         "  -C, --output-dir DIR   one two\n" + column + "three four\n" + column + "five six\n"},
        {"a word longer than a line is not cut", "--x", "short averyveryverylongword end", 35,
         "  --x                    short\n" + column + "averyveryverylongword\n" + column + "end\n"},
        {"a long name pushes the column", "--a-very-long-option-name", "one two", 34,
         "  --a-very-long-option-name one\n" + std::string(28, ' ') + "two\n"},
    };
    // "--list" with width 34 pushes cccc to a new line because "aaaa bbbb cccc" would end at
    // column 39, while width 39 fits it exactly. The 25-character "--a-very-long-option-name" gets
    // one space, moving the column to 2 + 25 + 1 = 28.
    for (const Case& c : cases) EXPECT_EQ(option_help_entry(c.names, c.help, c.width), c.entry) << c.name;
}

TEST(RunProgramOptions, HelpAndVersionStopWithSuccess)
{
    int code = 1;
    const std::string help = run({"--help"}, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(help.rfind(std::string(banner) + "Use: RecoverQelSD DriveLetter StartDate EndDate [ QelD_Ident ]\n", 0),
              0u);
    // Each listed option must appear as an entry indented by two spaces.
    for (const char* option : {"--image FILE", "--mapfile FILE", "--help", "--version"})
        EXPECT_NE(help.find(std::string("  ") + option), std::string::npos) << option;
    // Every line fits an 80-column console; an option's further lines start in its description's column.
    std::size_t start = 0;
    bool in_options = false;
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        const std::string line = help.substr(start, end - start);
        start = end + 1;
        // Strictly under 80, so a line never fills a whole 80-column console row.
        EXPECT_LT(line.size(), 80u) << line;
        // From the first option entry on, every line is either another entry or a continuation
        // that starts at column 25.
        if (line.rfind("  -", 0) == 0) in_options = true;
        if (in_options) {
            EXPECT_TRUE(line.rfind("  -", 0) == 0 || line.find_first_not_of(' ') == 25) << line;
        }
    }
    EXPECT_TRUE(in_options);
    code = 1;
    // --version stops with only the banner and code 0 even after a positional argument and before
    // junk.
    EXPECT_EQ(run({"E", "--version", "junk"}, code), banner);
    EXPECT_EQ(code, 0);
}

}  // namespace
