/*
 * Tests the command-line checks of check_arguments and the start of run_program. check() turns a
 * list of user arguments into a full command line, captures what the checks print and reports
 * whether they passed. A parameterised table pairs argument lists with the exact console text
 * expected. Further tests check how drive letters, dates and image files fill RunParams, and that
 * run_program prints its banner and returns 1 when the arguments are missing or the card cannot be
 * opened.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/arguments.h"
#include "app/run.h"
#include "tests/test_support.h"

namespace {

struct ArgumentCase {
    std::vector<const char*> args;  // the user arguments, without the program name
    const char* message;            // what the checks print; empty when they pass
};

// Puts the program name in front because check_arguments takes the whole argv; capture_output
// comes first so that captured_output holds only what the checks printed. `params` and `ok` are
// filled for the caller.
std::string check(const std::vector<const char*>& args, RunParams& params, bool& ok)
{
    std::vector<const char*> argv = {"RecoverQelSD"};
    argv.insert(argv.end(), args.begin(), args.end());
    capture_output();
    ok = check_arguments(static_cast<int>(argv.size()), argv.data(), params);
    return captured_output();
}

// Expected for a wrong count of user arguments: the table gives it for 0, 2 and 5 of them, while 3
// or 4 can pass.
const char usage[] =
    "Use: RecoverQelSD DriveLetter StartDate EndDate [ QelD_Ident ]\n"
    "     Start and end date format YYYYMMDD\n"
    "     Specify 4-character ID for QelD cards\n";

class ArgumentChecks : public testing::TestWithParam<ArgumentCase> {};

// The message must match the whole output, so a list with several bad arguments prints only one
// line: {"1", "2024011", "x"} has a bad drive, start date and end date, yet only the drive line is
// expected. `ok` must be true exactly when the message is empty.
TEST_P(ArgumentChecks, PrintTheFirstFailureOnly)
{
    const ArgumentCase c = GetParam();
    RunParams params;
    bool ok = false;
    EXPECT_EQ(check(c.args, params, ok), c.message);
    EXPECT_EQ(ok, std::string(c.message).empty());
}

// The cases fix the order of the checks: count, drive, start date, end date, date order,
// identifier. With reversed dates and the bad identifier "A", the date-order message wins. "A B1"
// passes, but a tab, '/', '\\', ':', '*', '?' or any of `<|>"` is refused.
INSTANTIATE_TEST_SUITE_P(Table, ArgumentChecks, testing::Values(
    ArgumentCase{{}, usage},
    ArgumentCase{{"E", "20240101"}, usage},
    ArgumentCase{{"E", "20240101", "20240131", "AB12", "x"}, usage},
    ArgumentCase{{"E", "20240101", "20240131"}, ""},
    ArgumentCase{{"e:", "20240101", "20240131", "AB12"}, ""},
    ArgumentCase{{"e:\\", "20240101", "20240131"}, "Invalid drive specifier 'e:\\'.\n"},
    ArgumentCase{{"ee", "20240101", "20240131"}, "Invalid drive specifier 'ee'.\n"},
    ArgumentCase{{"1", "20240101", "20240131"}, "Invalid drive specifier '1'.\n"},
    ArgumentCase{{":", "20240101", "20240131"}, "Invalid drive specifier ':'.\n"},
    ArgumentCase{{"", "20240101", "20240131"}, "Invalid drive specifier ''.\n"},
    ArgumentCase{{"no-such-image.img", "20240101", "20240131"}, "Invalid drive specifier 'no-such-image.img'.\n"},
    ArgumentCase{{"1", "2024011", "x"}, "Invalid drive specifier '1'.\n"},
    ArgumentCase{{"E", "2024011", "x"}, "Invalid start date '2024011'\n"},
    ArgumentCase{{"E", "20240101", "2020 1 1"}, "Invalid end date '2020 1 1'\n"},
    ArgumentCase{{"E", "20240201", "20240131"}, "End date before start date\n"},
    ArgumentCase{{"E", "20240131", "20240131", "AB12"}, ""},
    ArgumentCase{{"E", "20240201", "20240131", "A"}, "End date before start date\n"},
    ArgumentCase{{"E", "20240101", "20240131", "AB1"}, "Invalid QelD identifier 'AB1'\n"},
    ArgumentCase{{"E", "20240101", "20240131", "AB123"}, "Invalid QelD identifier 'AB123'\n"},
    ArgumentCase{{"E", "20240101", "20240131", "A B1"}, ""},
    ArgumentCase{{"E", "20240101", "20240131", "../x"}, "Invalid QelD identifier '../x'\n"},
    ArgumentCase{{"E", "20240101", "20240131", "a\\b1"}, "Invalid QelD identifier 'a\\b1'\n"},
    ArgumentCase{{"E", "20240101", "20240131", "AB:1"}, "Invalid QelD identifier 'AB:1'\n"},
    ArgumentCase{{"E", "20240101", "20240131", "AB*?"}, "Invalid QelD identifier 'AB*?'\n"},
    ArgumentCase{{"E", "20240101", "20240131", "<|>\""}, "Invalid QelD identifier '<|>\"'\n"},
    ArgumentCase{{"E", "20240101", "20240131", "AB\t1"}, "Invalid QelD identifier 'AB\t1'\n"}));

// Lower or upper case, with or without a colon, the same device path results; giving an identifier
// makes the card binary, and both bounds are midnight() of their dates.
TEST(ArgumentChecks, DriveLettersFoldToUpperCase)
{
    for (const char* drive : {"e", "E", "e:", "E:"}) {
        RunParams params;
        bool ok = false;
        check({drive, "20240101", "20240131", "AB12"}, params, ok);
        ASSERT_TRUE(ok) << drive;
        EXPECT_EQ(params.volume_path, "\\\\.\\E:");
        EXPECT_TRUE(params.binary_card);
        EXPECT_EQ(params.identifier, "AB12");
        EXPECT_EQ(params.start_bound, midnight("20240101"));
        EXPECT_EQ(params.end_bound, midnight("20240131"));
    }
}

// Under Pacific/Fakaofo, which skipped 30 December 2011, that day and the 29th share one local midnight:
// the dates still count in their calendar order, and the text range holds exactly the days named.
TEST(ArgumentChecks, DatesThatShareAMidnightKeepTheirOrder)
{
    const TimeZone skipped("Pacific/Fakaofo");
    // Equal midnights show that the local zone data really skip the 30th; without that skip the
    // case has nothing to show.
    if (midnight("20111229") != midnight("20111230")) GTEST_SKIP() << "the time-zone data here skip no day in 2011";
    RunParams params;
    bool ok = false;
    EXPECT_EQ(check({"E", "20111230", "20111229"}, params, ok), "End date before start date\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(check({"E", "20111229", "20111230"}, params, ok), "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(params.days.first, 20111229);
    EXPECT_EQ(params.days.last, 20111230);
}

// An existing file is taken as the volume path unchanged, and without an identifier it is a text
// card.
TEST(ArgumentChecks, AnExistingFileIsTheCardVolume)
{
    TempDir dir;
    dir.write("card.img", "x");
    const std::string image = dir.path() + "/card.img";
    RunParams params;
    bool ok = false;
    EXPECT_EQ(check({image.c_str(), "20240101", "20240131"}, params, ok), "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(params.volume_path, image);
    EXPECT_FALSE(params.binary_card);
    // A directory is no card volume.
    EXPECT_EQ(check({dir.path().c_str(), "20240101", "20240131"}, params, ok),
              "Invalid drive specifier '" + dir.path() + "'.\n");
    EXPECT_FALSE(ok);
}

// Without user arguments the banner and a blank line come before the usage text, and the exit code
// is 1.
TEST(RunProgram, PrintsTheBannerBeforeAnything)
{
    const char* argv[] = {"RecoverQelSD"};
    capture_output();
    EXPECT_EQ(run_program(1, argv), 1);
    EXPECT_EQ(captured_output(),
              std::string("RecoverQelSD V1.01 - recovers logged records from data logger SD cards\n\n") + usage);
}

TEST(RunProgram, ReportsACardThatCannotBeOpened)
{
    // No volume of drive Q exists where the tests run.
    const char* argv[] = {"RecoverQelSD", "Q", "20240101", "20240131", "AB12"};
    // Only the presence of the failure line is checked, with `find`, so the rest of the output is
    // left open.
    capture_output();
    EXPECT_EQ(run_program(5, argv), 1);
    EXPECT_NE(captured_output().find("\n\nCannot open card.\n"), std::string::npos);
}

}  // namespace
