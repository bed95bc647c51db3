/*
 * Checks wait_before_closing against a table of console situations: of the ten cases, only a
 * console count of 1 with all three other facts true and the window not closing expects a wait, so
 * any other count, including 0, or any false fact must give no wait.
 */
#include <gtest/gtest.h>

#include "app/window_pause.h"

namespace {

// One row of the table: a label shown on failure, the console facts, whether the window is being
// closed, and the expected answer.
struct PauseCase {
    const char* name;
    ConsoleFacts console;
    bool closing;
    bool wait;
};

TEST(WindowPause, WaitsOnlyInAWindowOfItsOwn)
{
    const std::vector<PauseCase> cases = {
        {"started from Explorer", {1, true, true, true}, false, true},
        {"started from a prompt", {2, true, true, true}, false, false},
        {"started from a script run by a prompt", {3, true, true, true}, false, false},
        {"input redirected", {1, false, true, true}, false, false},
        {"output redirected", {1, true, false, true}, false, false},
        {"both redirected", {1, false, false, true}, false, false},
        {"no console at all", {0, false, false, true}, false, false},
        {"the count unknown", {0, true, true, true}, false, false},
        {"its window being closed", {1, true, true, true}, true, false},
        {"a hidden window, or a terminal of another system", {1, true, true, false}, false, false},
    };
    for (const PauseCase& c : cases) EXPECT_EQ(wait_before_closing(c.console, c.closing), c.wait) << c.name;
}

}  // namespace
