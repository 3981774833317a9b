// Every way out of a running program leaves the microphone live and writes nothing: the menu's
// Quit, the system's terminate: (log-out, shut-down), and SIGTERM, SIGINT and SIGHUP arriving
// while the program waits for its next event. Also: no tap without Accessibility access, even
// when the system would hand out one that sees flag changes only.
#include <sys/stat.h>

#include "e2e.h"
#include "status_menu.h"

namespace vornik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// How the program is asked to end.
enum class Way { Quit, Terminate, Term, Interrupt, Hangup };

struct WayCase {
    const char* name;
    Way way;
};

const WayCase WAYS[] = {
    {"Quit", Way::Quit},        {"Terminate", Way::Terminate}, {"Sigterm", Way::Term},
    {"Sigint", Way::Interrupt}, {"Sighup", Way::Hangup},
};

// The microphone: a device with a mute switch, or one muted through its volume.
struct DeviceCase {
    const char* name;
    const char* world;
    const char* muted;  // its snapshot line after the muted start
    const char* live;   // after the way out
};

const DeviceCase DEVICES[] = {
    {"Switch", "", "sim: device 42 default mute=1 vol0=- vol1=1 vol2=1",
     "sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"},
    {"VolumeFallback", "device 42 vol1=0.7 vol2=0.7",
     "sim: device 42 default mute=- vol0=- vol1=0 vol2=0",
     "sim: device 42 default mute=- vol0=- vol1=0.7 vol2=0.7"},
};

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class E2eWayOut : public E2eTest,
                  public ::testing::WithParamInterface<std::tuple<WayCase, DeviceCase>> {};

TEST_P(E2eWayOut, LeavesTheMicrophoneLiveAndWritesNothing) {
    const auto& [way, device] = GetParam();
    Session s = session();
    // The default start mode mutes the microphone.
    s.step(std::string(device.world) + "\nwait 0");
    EXPECT_THAT(s.step("state"), ::testing::Contains(device.muted));
    const ino_t saved = inode_of(config_path());
    ASSERT_NE(saved, 0u);

    std::vector<std::string> out;
    RunResult end;
    switch (way.way) {
        case Way::Quit:
            out = s.step("click Quit Vornik");
            end = s.finish();
            break;
        case Way::Terminate:
            out = s.step("terminate");
            end = s.finish();
            break;
        case Way::Term:
        case Way::Interrupt:
        case Way::Hangup:
            // Standard input stays open: the signal alone must wake the waiting program.
            s.signal(way.way == Way::Term ? SIGTERM : way.way == Way::Interrupt ? SIGINT : SIGHUP);
            end = s.finish(true);
            out = lines_of(end.out);
            break;
    }
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(end.signal, 0);
    ASSERT_THAT(out, ::testing::Contains("sim: terminate"));
    EXPECT_THAT(out, ::testing::Contains(device.live));
    // Silent, as Quit is, and the file is the one the start wrote: not even rewritten.
    EXPECT_THAT(s.take_err(), IsEmpty());
    EXPECT_EQ(inode_of(config_path()), saved);
    EXPECT_EQ(config(), DEFAULT_CONFIG);
}

INSTANTIATE_TEST_SUITE_P(
    , E2eWayOut, ::testing::Combine(::testing::ValuesIn(WAYS), ::testing::ValuesIn(DEVICES)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Without Accessibility access there is no tap, even one the system would hand out: the
// permission flow starts, and granting access later brings the full tap, which then mutes the
// microphone whichever way it has.
class E2eReducedTap : public E2eTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(E2eReducedTap, IsNotTakenForAWorkingHotkey) {
    const DeviceCase& device = GetParam();
    Session s = session();
    s.step(std::string(device.world) + "\ntrusted no\nuntrusted-taps reduced\nwait 0\nclick " +
           std::string(LIVE_DEFAULT_TITLE));
    EXPECT_THAT(s.take_err(), ElementsAre(says::NO_ACCESS, says::RUNNING));
    const std::vector<std::string> before = s.step("state");
    EXPECT_THAT(before, ::testing::Contains("sim: tap none"));
    EXPECT_THAT(before, ::testing::Contains(device.live));
    // Neither key of a reduced tap's kinds reaches anything.
    EXPECT_THAT(s.step("press right_control\nrelease right_control\npress f13"), IsEmpty());

    s.step("trusted yes\nwait 2");
    EXPECT_THAT(s.take_err(), ElementsAre(says::TAP_INSTALLED));
    EXPECT_THAT(s.step("click Toggle Key > F13\npress f13\nstate"),
                ::testing::IsSupersetOf(
                    {std::string("sim: image mic.slash.fill"), std::string(device.muted)}));
    EXPECT_EQ(s.finish().exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(, E2eReducedTap, ::testing::ValuesIn(DEVICES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornik::test
