/*
 * Starts the program once with no commands and checks that it exits cleanly, reports the installed
 * tap, shows the live then the muted icon and leaves the default configuration behind.
 */
#include "e2e.h"

namespace vornik::test {
namespace {

using ::testing::ElementsAre;

using E2eSmoke = E2eTest;

TEST_F(E2eSmoke, FirstStartWritesTheDefaults) {
    const RunResult r = run("");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre("[tap] installed \xE2\x80\x94 hotkey is live",
                                           "\xE2\x9C\x85 Vornik running in the menu bar."));
    EXPECT_EQ(config(), "mode=muted_default\nhotkey=fn\nsound=Pop\nvolume=1\n");
    EXPECT_THAT(r.out_lines(), ElementsAre("sim: image mic.fill", "sim: image mic.slash.fill"));
}

}  // namespace
}  // namespace vornik::test
