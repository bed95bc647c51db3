// The checks of a run's outputs before the card is read: no output replaces the card, another
// output, the --mapfile or a file of the run, and none lies on the card being read.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "app/output_clash.h"
#include "app/outputs_on_card.h"
#include "tests/test_support.h"

namespace {

// A text-mode run reading the given card path; every other parameter keeps its default.
RunParams text_run(const std::string& card)
{
    RunParams params;
    params.volume_path = card;
    return params;
}

// Identifier AB12 is what names_run_file looks for in the AB12_<timestamp>_<nn>.txt names of a
// binary run.
RunParams binary_run(const std::string& card)
{
    RunParams params = text_run(card);
    params.binary_card = true;
    params.identifier = "AB12";
    return params;
}

// Runs the clash check and returns what it printed, empty when it let the run go on.
std::string clash_message(const RunParams& params, const RunOptions& options)
{
    capture_output();
    const bool allowed = check_output_clashes(params, options);
    const std::string printed = captured_output();
    // Ties the result to the output: a refusal must print something, and a run allowed to go on
    // must print nothing.
    EXPECT_EQ(allowed, printed.empty());
    return printed;
}

TEST(OutputClash, PathsNameOneFileByIdentityOrByNameInOneDirectory)
{
    TempDir dir;
    const std::string d = dir.path();
    dir.write("card.img", "card");
    dir.write("other.img", "other");
    std::filesystem::create_directory(d + "/sub");
    std::error_code linked;
    // Hard links can fail on some file systems; the error is captured instead of thrown, and the
    // link case is checked only when it succeeded.
    std::filesystem::create_hard_link(d + "/card.img", d + "/sub/link.img", linked);
    struct Case {
        std::string a, b;
        bool same;
    };
    // Existing files compare by identity, so "./" and "sub/.." forms match. Names that do not
    // exist yet match only with the same directory and file name. A missing directory makes even
    // identical strings differ.
    const Case cases[] = {
        {d + "/card.img", d + "/card.img", true},
        {d + "/card.img", d + "/sub/../card.img", true},
        {d + "/card.img", d + "/./card.img", true},
        {d + "/card.img", d + "/other.img", false},
        {d + "/card.img", d + "/new.img", false},     // one exists, the other does not
        {d + "/new.img", d + "/sub/../new.img", true},  // neither exists yet: one name in one directory
        {d + "/new.img", d + "/new2.img", false},
        {d + "/new.img", d + "/sub/new.img", false},
        {d + "/missing/new.img", d + "/missing/new.img", false},  // a directory that does not exist holds no file
    };
    for (const Case& c : cases) EXPECT_EQ(names_same_file(c.a, c.b), c.same) << c.a << " and " << c.b;
    if (!linked) {
        // A hard link is a second name for the same file, so the identity check matches it across
        // directories.
        EXPECT_TRUE(names_same_file(d + "/sub/link.img", d + "/card.img"));
    }
}

TEST(OutputClash, RunFilesAreKnownByNameInTheOutputDirectoryAndByIdentityElsewhere)
{
    TempDir dir;
    const std::string out = dir.path() + "/out";
    std::filesystem::create_directory(out);
    std::filesystem::create_directory(dir.path() + "/elsewhere");
    dir.write("out/20240315.txt", "line\r\n");
    dir.write("out/AB12_20240101000000_00.txt", "line\r\n");
    dir.write("elsewhere/plain.json", "{}");
    std::error_code linked;
    // day.json is a hard link to a day file in the output directory, so identity marks it as a run
    // file despite its name and place.
    std::filesystem::create_hard_link(out + "/20240315.txt", dir.path() + "/elsewhere/day.json", linked);
    struct Case {
        std::string path;
        bool binary;
        bool run_file;
    };
    // Text runs own eight-digit ".txt" day files in the output directory. Binary runs own files
    // named identifier_14-digit-timestamp_two-digits.txt. Any other name, extension, identifier or
    // directory, or the other run mode, gives false.
    const Case cases[] = {
        {out + "/20240301.txt", false, true},  // a day file the run may create
        {out + "/20240315.txt", false, true},  // one it appends to and sorts
        {out + "/../out/20240301.txt", false, true},
        {out + "/20240301.txt.json", false, false},
        {out + "/2024030.txt", false, false},
        {dir.path() + "/20240301.txt", false, false},  // another directory than the output's
        {dir.path() + "/elsewhere/plain.json", false, false},
        {out + "/AB12_20240101000000_00.txt", true, true},
        {out + "/AB12_20990101000000_07.txt", true, true},
        {out + "/AB13_20240101000000_00.txt", true, false},
        {out + "/AB12_20240101000000_00.json", true, false},
        {out + "/20240301.txt", true, false},  // a binary run writes no day file
        {out + "/AB12_20240101000000_00.txt", false, false},
    };
    for (const Case& c : cases) {
        // The card path plays no part here; only the run mode and the identifier decide.
        const RunParams params = c.binary ? binary_run("card.img") : text_run("card.img");
        EXPECT_EQ(names_run_file(c.path, params, out), c.run_file) << c.path << (c.binary ? " (binary)" : " (text)");
    }
    if (!linked) {
        EXPECT_TRUE(names_run_file(dir.path() + "/elsewhere/day.json", text_run("card.img"), out));
    }
}

TEST(OutputClash, EachOutputIsRefusedWithItsOwnMessage)
{
    TempDir dir;
    const std::string d = dir.path();
    dir.write("card.img", "card");
    // Gives the card a mapfile on disk, so the --mapfile cases name a real file.
    dir.write("card.img.map", "0 +\n0 4 +\n");
    dir.write("made.img", "image");
    const std::string card = d + "/card.img";
    struct Case {
        const char* what;
        RunOptions options;
        std::string printed;
    };
    RunOptions report_on_card;
    // The "/./" form still names the card by identity, so the report is refused.
    report_on_card.report_path = d + "/./card.img";
    RunOptions report_on_image;
    report_on_image.image_path = d + "/new.img";
    report_on_image.report_path = d + "/new.img";
    // The image's mapfile is the image path plus ".map", so a report on new.img.map is refused
    // too.
    RunOptions report_on_image_map = report_on_image;
    report_on_image_map.report_path = d + "/new.img.map";
    RunOptions report_on_mapfile;
    report_on_mapfile.mapfile_path = d + "/card.img.map";
    report_on_mapfile.report_path = d + "/card.img.map";
    RunOptions report_on_day_file;
    report_on_day_file.output_dir = d;
    report_on_day_file.report_path = d + "/20240301.txt";
    RunOptions image_on_card;
    image_on_card.image_path = card;
    RunOptions continued_on_card = image_on_card;
    // With continue_image set, the message for the same clash says "continue" instead of "create".
    continued_on_card.continue_image = true;
    RunOptions image_on_day_file;
    image_on_day_file.output_dir = d;
    image_on_day_file.image_path = d + "/20240302.txt";
    RunOptions map_on_mapfile;
    // --mapfile names the same file as the continued image's own mapfile, made.img.map, and is
    // refused as a mapfile write.
    map_on_mapfile.mapfile_path = d + "/made.img.map";
    map_on_mapfile.image_path = d + "/made.img";
    map_on_mapfile.continue_image = true;
    // Every output names a distinct file; --mapfile on card.img.map passes because nothing else
    // here writes there.
    RunOptions apart;
    apart.output_dir = d;
    apart.image_path = d + "/made2.img";
    apart.mapfile_path = d + "/card.img.map";
    apart.report_path = d + "/report.json";
    const Case cases[] = {
        {"report onto the card", report_on_card, "Cannot write report file '" + d + "/./card.img'.\n"},
        {"report onto the image", report_on_image, "Cannot write report file '" + d + "/new.img'.\n"},
        {"report onto the image's mapfile", report_on_image_map, "Cannot write report file '" + d + "/new.img.map'.\n"},
        {"report onto --mapfile", report_on_mapfile, "Cannot write report file '" + d + "/card.img.map'.\n"},
        {"report onto a day file", report_on_day_file, "Cannot write report file '" + d + "/20240301.txt'.\n"},
        {"image onto the card", image_on_card, "Cannot create image file '" + card + "'.\n"},
        {"image continued onto the card", continued_on_card, "Cannot continue image file '" + card + "'.\n"},
        {"image onto a day file", image_on_day_file, "Cannot create image file '" + d + "/20240302.txt'.\n"},
        {"image's mapfile onto --mapfile", map_on_mapfile, "Cannot write mapfile '" + d + "/made.img.map'.\n"},
        {"every output apart", apart, ""},
    };
    // Every case runs against the same text-mode run that reads card.img.
    for (const Case& c : cases) EXPECT_EQ(clash_message(text_run(card), c.options), c.printed) << c.what;
    // The image's mapfile onto the card: a card named like the mapfile of the image.
    RunOptions map_on_card;
    map_on_card.image_path = d + "/made.img";
    map_on_card.continue_image = true;
    // Creating made.img.map makes the card path exist; the continued image's mapfile then names
    // the card itself.
    dir.write("made.img.map", "0 +\n0 5 +\n");
    EXPECT_EQ(clash_message(text_run(d + "/made.img.map"), map_on_card),
              "Cannot write mapfile '" + d + "/made.img.map'.\n");
}

TEST(OutputsOnCard, AFileSystemLiesOnTheCardWhenOnItsDeviceOrOnAPartitionOfIt)
{
    struct Case {
        StorageDevice card, place;
        bool on_card;
    };
    // Each StorageDevice holds a device and its parent. A place lies on the card when the devices
    // match or the place's parent is the card's device. A sibling partition of a partition card
    // does not, and an empty place device never does.
    const Case cases[] = {
        {{"7:0", ""}, {"7:0", ""}, true},       // the card's own file system
        {{"7:0", ""}, {"259:1", "7:0"}, true},  // a partition of the card
        {{"7:0", ""}, {"8:1", "8:0"}, false},   // another disk
        {{"7:1", "7:0"}, {"7:2", "7:0"}, false},  // the card is one partition, the output on another
        {{"7:1", "7:0"}, {"7:1", "7:0"}, true},
        {{"0:45", ""}, {"", ""}, false},        // a place that could not be told
        {{"\\\\?\\Volume{6a1c}\\", ""}, {"\\\\?\\Volume{6a1c}\\", ""}, true},
        {{"\\\\?\\Volume{6a1c}\\", ""}, {"\\\\?\\Volume{77e0}\\", ""}, false},
        {{"E:\\", ""}, {"E:\\", ""}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lies_on_card(c.card, c.place), c.on_card) << c.card.device << " " << c.place.device;
}

TEST(OutputsOnCard, AnImageFileReadAsTheCardHasNoDeviceToLieOn)
{
    TempDir dir;
    dir.write("card.img", "card");
    StorageDevice card;
    // card_device fails for a regular file, so there is no device to compare, and the check lets
    // the run go on without printing.
    EXPECT_FALSE(platform::card_device(dir.path() + "/card.img", card));
    RunOptions options;
    options.output_dir = dir.path();
    capture_output();
    EXPECT_TRUE(check_outputs_off_card(text_run(dir.path() + "/card.img"), options));
    EXPECT_EQ(captured_output(), "");
}

TEST(OutputsOnCard, OnWindowsADriveCardHoldsEveryDirectoryOfItsDrive)
{
    StorageDevice card;
    // Skipped where "\\.\C:" is not a readable device path.
    if (!platform::card_device("\\\\.\\C:", card)) GTEST_SKIP() << "no drive letters on this system";
    StorageDevice place;
    ASSERT_TRUE(platform::directory_device("C:\\", place));
    EXPECT_TRUE(lies_on_card(card, place));
    // A folder under the drive, given in another letter case, lies on the card as well.
    ASSERT_TRUE(platform::directory_device("c:\\windows", place));
    EXPECT_TRUE(lies_on_card(card, place));
    RunOptions options;
    options.output_dir = "C:\\windows";
    capture_output();
    // The message quotes the output directory exactly as given.
    EXPECT_FALSE(check_outputs_off_card(text_run("\\\\.\\C:"), options));
    EXPECT_EQ(captured_output(), "Cannot write onto the card being read: 'C:\\windows'.\n");
    options.output_dir.clear();
    options.report_path = "c:\\report.json";
    capture_output();
    EXPECT_FALSE(check_outputs_off_card(text_run("\\\\.\\C:"), options));
    EXPECT_EQ(captured_output(), "Cannot write onto the card being read: 'c:\\report.json'.\n");
    // Another drive is off the card.
    StorageDevice other;
    // Checked only when a Z: drive exists and reports a device other than C:'s.
    if (platform::card_device("\\\\.\\Z:", other) && platform::directory_device("Z:\\", place) &&
        other.device != card.device) {
        EXPECT_FALSE(lies_on_card(card, place));
    }
}

}  // namespace
