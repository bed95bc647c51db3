/*
 * Checks the directory lock taken through platform::try_lock_directory. A held lock keeps out a
 * second holder until it is released. Releasing it leaves the directory's other files as they
 * were. An empty lock file already present still works as the lock. A missing directory gives
 * unavailable and no lock. HeldLock releases in its destructor, so the order of taking and
 * releasing follows the nesting of the test's blocks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Every attempt passes this one name, so all HeldLock objects compete for the same file in the
// directory.
const std::string lock_name = "RecoverQelSD.lock";

// A directory lock held for the length of a test step.
struct HeldLock {
    DirectoryLock* lock = nullptr;
    // Overwritten in the constructor with whatever try_lock_directory returns.
    LockResult result = LockResult::unavailable;
    explicit HeldLock(const std::string& dir) { result = platform::try_lock_directory(dir, lock_name, lock); }
    // Runs even when the attempt failed and lock may still be nullptr.
    ~HeldLock() { platform::release_directory_lock(lock); }
};

TEST(DirectoryLock, LeavesNoFileOnceReleased)
{
    TempDir dir;
    dir.write("20240301.txt", "x\n");
    {
        HeldLock held(dir.path());
        ASSERT_EQ(held.result, LockResult::locked);
        ASSERT_NE(held.lock, nullptr);
    }
    // Once the inner block has released the lock, only the day file is left, with its content
    // unchanged, so no lock file stays behind.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"20240301.txt"});
    EXPECT_EQ(dir.read("20240301.txt"), "x\n");
}

TEST(DirectoryLock, ExcludesASecondHolderUntilReleased)
{
    TempDir dir;
    {
        HeldLock first(dir.path());
        ASSERT_EQ(first.result, LockResult::locked);
        HeldLock second(dir.path());
        EXPECT_EQ(second.result, LockResult::busy);
        EXPECT_EQ(second.lock, nullptr);
    }
    // Both first and second have left scope here, so the first holder's lock has been released.
    HeldLock again(dir.path());
    EXPECT_EQ(again.result, LockResult::locked);
}

TEST(DirectoryLock, KeepsTheLockFileOfAnOlderVersionAndLocksWithIt)
{
    // Older versions left an empty lock file; it is neither removed nor in the way.
    TempDir dir;
    dir.write(lock_name, "");
    {
        HeldLock first(dir.path());
        ASSERT_EQ(first.result, LockResult::locked);
        HeldLock second(dir.path());
        EXPECT_EQ(second.result, LockResult::busy);
    }
    // The existing empty lock file survives both holders and is still the only file in the
    // directory.
    EXPECT_EQ(dir.files(), std::vector<std::string>{lock_name});
    HeldLock again(dir.path());
    EXPECT_EQ(again.result, LockResult::locked);
}

TEST(DirectoryLock, IsUnavailableWhereThereIsNoDirectory)
{
    TempDir dir;
    HeldLock held(dir.path() + "/missing");
    EXPECT_EQ(held.result, LockResult::unavailable);
    EXPECT_EQ(held.lock, nullptr);
    EXPECT_TRUE(dir.files().empty());
}

}  // namespace
