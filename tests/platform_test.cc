// What the platform layer decides for the whole process and for a card it reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"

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
