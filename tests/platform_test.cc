// What the platform layer decides for the whole process and for a card it reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

TEST(Platform, APreparedProcessFailsACallOnAMissingDiskInsteadOfAskingInABox)
{
#ifndef _WIN32
    GTEST_SKIP() << "only Windows asks in a box about a missing disk";
#endif
    platform::prepare_process();
    EXPECT_TRUE(platform::system_error_boxes_off());
}

// A volume that ends before the length it gave when it was opened has lost the sectors after
// that end: the read that meets it fails, where a read up to the length is a plain end.
TEST(Platform, AVolumeThatEndsShortOfItsLengthFailsTheReadThatMeetsTheEnd)
{
    TempDir dir;
    const std::string path = dir.path() + "/card.img";
    dir.write("card.img", std::string(8192, 'x'));
    struct Case {
        std::uintmax_t cut_to;  // the length the file has once opened
        std::size_t got;
        bool error;
    };
    for (const Case& c : {Case{8192, 8192, false}, Case{4096, 4096, true}, Case{0, 0, true}}) {
        std::filesystem::resize_file(path, 8192);
        const std::unique_ptr<CardVolume> volume = platform::open_card_volume(path);
        ASSERT_NE(volume, nullptr);
        std::filesystem::resize_file(path, c.cut_to);
        std::vector<char> buffer(16384);
        bool error = false;
        EXPECT_EQ(volume->read(buffer.data(), buffer.size(), error), c.got) << c.cut_to;
        EXPECT_EQ(error, c.error) << c.cut_to;
        // A sector read alone at the cut fails too, so a later pass counts it as unreadable.
        error = false;
        volume->read_alone(c.cut_to, buffer.data(), 512, error);
        EXPECT_EQ(error, c.cut_to < 8192) << c.cut_to;
    }
}

// A day file is opened only as itself: through a symbolic link, or as one name of a file that has
// another as well (a hard link, as backups made with cp -al leave), the run would write into, cut or
// rewrite a file elsewhere. Each kind of entry, and what the three calls make of it.
TEST(Platform, OnlyAFileOfOneNameIsOpenedAsADayFile)
{
    TempDir dir;
    const std::filesystem::path root(dir.path());
    dir.write("outside.txt", "outside\n");
    dir.write("plain.txt", "plain\n");
    std::filesystem::create_hard_link(root / "outside.txt", root / "hard.txt");
    std::filesystem::create_directory(root / "folder");
    std::error_code error;
    std::filesystem::create_symlink("outside.txt", root / "soft.txt", error);
    // Where links cannot be made, or show as the file they point to (Wine), that row is left out.
    const bool symlinks = !error && std::filesystem::is_symlink(std::filesystem::symlink_status(root / "soft.txt"));
    std::filesystem::create_symlink("gone.txt", root / "dangling.txt", error);
    const bool dangling = !error && std::filesystem::is_symlink(std::filesystem::symlink_status(root / "dangling.txt"));
    struct Case {
        const char* name;
        bool sole;       // is_sole_file and open_sole_input_file take it
        bool appended;   // open_append_file opens it
        bool present;    // the row runs here
    };
    const std::vector<Case> cases = {
        {"plain.txt", true, true, true},
        {"hard.txt", false, false, true},
        {"soft.txt", false, false, symlinks},
        {"dangling.txt", false, false, dangling},
        {"folder", false, false, true},
        {"new.txt", false, true, true},  // missing: created by the append, and then a file of one name
    };
    for (const Case& c : cases) {
        if (!c.present) continue;
        EXPECT_EQ(platform::is_sole_file(dir.path(), c.name), c.sole) << c.name;
        InputFile* input = platform::open_sole_input_file(dir.path(), c.name);
        EXPECT_EQ(input != nullptr, c.sole) << c.name;
        if (input != nullptr) platform::close_input_file(input);
        OutputFile* output = platform::open_append_file(dir.path(), c.name);
        EXPECT_EQ(output != nullptr, c.appended) << c.name;
        if (output != nullptr) {
            EXPECT_TRUE(platform::write_file(output, "more\n", 5)) << c.name;
            EXPECT_TRUE(platform::close_file(output)) << c.name;
        }
    }
    EXPECT_TRUE(platform::is_sole_file(dir.path(), "new.txt"));
    EXPECT_EQ(dir.read("outside.txt"), "outside\n");
    EXPECT_EQ(dir.read("plain.txt"), "plain\nmore\n");
    EXPECT_FALSE(std::filesystem::exists(root / "gone.txt"));
}

// A card or an image to go on with that is a FIFO would hold the open until something writes into it.
TEST(Platform, AFifoIsNoCard)
{
#ifdef _WIN32
    GTEST_SKIP() << "no FIFOs on Windows";
#else
    TempDir dir;
    const std::string path = dir.path() + "/card";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(platform::open_card_volume(path), nullptr);
    EXPECT_EQ(platform::open_existing_file(dir.path(), "card"), nullptr);
    dir.write("card.img", std::string(1024, 'x'));
    EXPECT_NE(platform::open_card_volume(dir.path() + "/card.img"), nullptr);
#endif
}

// A viewer or a sync client that holds a day file without letting it be deleted keeps it from being
// replaced on Windows; the replacement waits a little for it to let go instead of failing at once.
TEST(Platform, AFileHeldOpenForAMomentIsStillReplaced)
{
    TempDir dir;
    dir.write("20240315.txt", "old\n");
    dir.write("20240315.txt.sorting", "new\n");
    InputFile* held = platform::open_input_file(dir.path(), "20240315.txt");
    ASSERT_NE(held, nullptr);
    std::thread holder([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::close_input_file(held);
    });
    const bool replaced = platform::replace_file(dir.path(), "20240315.txt.sorting", "20240315.txt");
    holder.join();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(dir.read("20240315.txt"), "new\n");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"20240315.txt"});
}

}  // namespace
