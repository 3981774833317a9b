// A running program driven one command at a time: hotkey presses, menu choices and quitting,
// with the observations, the diagnostics and the configuration file after every step.
#include "e2e.h"
#include "expected.h"

namespace vornik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string IMAGE_LIVE = "sim: image mic.fill";
const std::string IMAGE_MUTED = "sim: image mic.slash.fill";
const std::string MUTED_DEFAULT = "Toggle \xC2\xB7 muted by default";
const std::string LIVE_DEFAULT = "Toggle \xC2\xB7 live by default";

const std::string ABOUT_DIALOG(ABOUT_SCRIPT);

struct Step {
    std::string commands;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::string config;  // the file after the step
};

// From the default start: muted by default, Fn, Pop, volume 1; the microphone starts muted.
const Step SESSION[] = {
    // Fn toggles on its rising edge only.
    {"press fn", {IMAGE_LIVE, "sim: play Pop 1"}, {}, DEFAULT_CONFIG},
    {"press fn", {}, {}, DEFAULT_CONFIG},
    {"release fn", {}, {}, DEFAULT_CONFIG},
    // Whatever key changed, the Fn bit alone counts.
    {"flags 0x800000 58", {IMAGE_MUTED, "sim: play Pop 1"}, {}, DEFAULT_CONFIG},
    {"release fn", {}, {}, DEFAULT_CONFIG},
    // Sound and volume: saved at once and previewed.
    {"click Sound > Glass",
     {"sim: play Glass 1"},
     {},
     config_text("muted_default", "fn", "Glass", "1")},
    {"click Volume > Medium",
     {"sim: play Glass 0.65"},
     {},
     config_text("muted_default", "fn", "Glass", "0.65")},
    {"click Sound > None", {}, {}, config_text("muted_default", "fn", "None", "0.65")},
    {"press fn\nrelease fn", {IMAGE_LIVE}, {}, config_text("muted_default", "fn", "None", "0.65")},
    {"click Sound > Tink",
     {"sim: play Tink 0.65"},
     {},
     config_text("muted_default", "fn", "Tink", "0.65")},
    // A new hotkey works at once and the old one no longer does.
    {"click Toggle Key > F13", {}, {}, config_text("muted_default", "f13", "Tink", "0.65")},
    {"press fn\nrelease fn", {}, {}, config_text("muted_default", "f13", "Tink", "0.65")},
    {"press f13\nrelease f13",
     {IMAGE_MUTED, "sim: play Tink 0.65"},
     {},
     config_text("muted_default", "f13", "Tink", "0.65")},
    {"keydown 105 0 repeat\nkeyup 105",
     {},
     {},
     config_text("muted_default", "f13", "Tink", "0.65")},
    {"click Toggle Key > Right Option",
     {},
     {},
     config_text("muted_default", "right_option", "Tink", "0.65")},
    // The left-hand key sets the same flag but has another key code.
    {"flags 0x80000 58\nflags 0 58",
     {},
     {},
     config_text("muted_default", "right_option", "Tink", "0.65")},
    {"press right_option\nrelease right_option",
     {IMAGE_LIVE, "sim: play Tink 0.65"},
     {},
     config_text("muted_default", "right_option", "Tink", "0.65")},
    // Start modes apply at once, also when chosen again, and play nothing.
    {"click " + LIVE_DEFAULT,
     {IMAGE_LIVE},
     {},
     config_text("live_default", "right_option", "Tink", "0.65")},
    {"click " + LIVE_DEFAULT,
     {IMAGE_LIVE},
     {},
     config_text("live_default", "right_option", "Tink", "0.65")},
    {"click " + MUTED_DEFAULT,
     {IMAGE_MUTED},
     {},
     config_text("muted_default", "right_option", "Tink", "0.65")},
    {"click Volume > Loud",
     {"sim: play Tink 1"},
     {},
     config_text("muted_default", "right_option", "Tink", "1")},
    // Paths without an action, and senders that name no choice, change nothing.
    {"click Sound",
     {"sim: no such item"},
     {},
     config_text("muted_default", "right_option", "Tink", "1")},
    {"click Sound > Gong",
     {"sim: no such item"},
     {},
     config_text("muted_default", "right_option", "Tink", "1")},
    {"send chooseVolume: medium",
     {},
     {},
     config_text("muted_default", "right_option", "Tink", "1")},
    {"send chooseHotkey: f14", {}, {}, config_text("muted_default", "right_option", "Tink", "1")},
    {"send chooseSound:", {}, {}, config_text("muted_default", "right_option", "Tink", "1")},
    // Any title becomes the sound name.
    {"send chooseSound: Purr",
     {"sim: play Purr 1"},
     {},
     config_text("muted_default", "right_option", "Purr", "1")},
    // The system disables the tap; it is enabled again and keeps working.
    {"disable timeout",
     {},
     {says::TAP_REENABLED},
     config_text("muted_default", "right_option", "Purr", "1")},
    {"disable user",
     {},
     {says::TAP_REENABLED},
     config_text("muted_default", "right_option", "Purr", "1")},
    {"press right_option\nrelease right_option",
     {IMAGE_LIVE, "sim: play Purr 1"},
     {},
     config_text("muted_default", "right_option", "Purr", "1")},
};

using E2eSession = E2eTest;

TEST_F(E2eSession, HotkeysAndMenuChoicesStepByStep) {
    Session s = session();
    EXPECT_THAT(s.step("wait 0"), ElementsAre(IMAGE_LIVE, IMAGE_MUTED));
    EXPECT_THAT(s.take_err(), ElementsAre(says::TAP_INSTALLED, says::RUNNING));
    EXPECT_EQ(config(), DEFAULT_CONFIG);

    for (const Step& step : SESSION) {
        SCOPED_TRACE(step.commands);
        EXPECT_THAT(s.step(step.commands), ElementsAreArray(step.out));
        EXPECT_THAT(s.take_err(), ElementsAreArray(step.err));
        EXPECT_EQ(config(), step.config);
    }

    const std::vector<std::string> state = s.step("state");
    EXPECT_THAT(state, ::testing::IsSupersetOf(std::vector<std::string>{
                           "sim: icon mic.fill",
                           "sim: item " + MUTED_DEFAULT + " = on",
                           "sim: item " + LIVE_DEFAULT + " = off",
                           "sim: item Toggle Key > Fn (globe) = off",
                           "sim: item Toggle Key > Right Option = on",
                           "sim: item Sound > Tink = off",
                           "sim: item Sound > Purr = on",
                           "sim: item Volume > Loud = on",
                           "sim: item Volume > Medium = off",
                           "sim: device 42 default mute=0 vol0=- vol1=1 vol2=1",
                           "sim: tap enabled",
                       }));
    const RunResult end = s.finish();
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(recorded(), 0u);
}

TEST_F(E2eSession, AboutShowsOneDialogPerChoice) {
    Session s = session();
    s.step("wait 0");
    s.take_err();
    EXPECT_THAT(s.step("click About Vornik"), IsEmpty());
    EXPECT_THAT(s.step("click About Vornik"), IsEmpty());
    EXPECT_THAT(s.take_err(), IsEmpty());
    EXPECT_THAT(handoffs(2), ElementsAre(ElementsAre("osascript", "-e", ABOUT_DIALOG),
                                         ElementsAre("osascript", "-e", ABOUT_DIALOG)));
    EXPECT_EQ(config(), DEFAULT_CONFIG);
    EXPECT_EQ(s.finish().exit_status, 0);
}

TEST_F(E2eSession, QuitUnmutesTerminatesAndWritesNothing) {
    Session s = session();
    s.step("wait 0");
    EXPECT_THAT(s.take_err(), ElementsAre(says::TAP_INSTALLED, says::RUNNING));
    std::vector<std::string> before = s.step("state");
    const auto device = std::find(before.begin(), before.end(),
                                  "sim: device 42 default mute=1 vol0=- vol1=1 vol2=1");
    ASSERT_NE(device, before.end());
    // Whatever the file holds now is what quitting leaves.
    write_config("edited by hand\n");

    const std::vector<std::string> after = s.step("click Quit Vornik\nstate");

    *device = "sim: device 42 default mute=0 vol0=- vol1=1 vol2=1";
    before.insert(before.begin(), "sim: terminate");
    // The snapshot follows, and nothing after it runs.
    EXPECT_THAT(after, ElementsAreArray(before));
    EXPECT_THAT(s.step("state"), IsEmpty());
    const RunResult end = s.finish();
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.out, "");
    // Quitting is silent, also about the microphone.
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(config(), "edited by hand\n");
}

struct QuitCase {
    const char* name;
    std::string script;
    std::vector<std::string> devices;  // after quitting
};

const QuitCase QUIT_CASES[] = {
    {"LiveStartStaysLive",
     "click " + LIVE_DEFAULT + "\nclick Quit Vornik\n",
     {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"}},
    // The unmute fails silently and the application terminates all the same.
    {"WithoutInputDevice", "wait 0\nremove 42\nclick Quit Vornik\n", {}},
    {"VolumeIsRestored",
     "device 42 vol1=0.6 vol2=0.4\nwait 0\nclick Quit Vornik\n",
     {"sim: device 42 default mute=- vol0=- vol1=0.6 vol2=0.6"}},
    {"FromAnEmptySender", "send quit:\n", {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"}},
};

class E2eQuit : public E2eTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(E2eQuit, EndsWithTerminateAndSnapshot) {
    const QuitCase& c = GetParam();
    const RunResult r = run(c.script + "press fn\nstate\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre(says::TAP_INSTALLED, says::RUNNING));
    const auto lines = r.out_lines();
    const auto terminate = std::find(lines.begin(), lines.end(), "sim: terminate");
    ASSERT_NE(terminate, lines.end());
    // Exactly one snapshot, the one after terminating, and it is the last output.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sim: time 0"), 1);
    EXPECT_EQ(lines.back(), "sim: time 0");
    EXPECT_THAT(r.out_starting("sim: device"), ElementsAreArray(c.devices));
    EXPECT_THAT(r.out_starting("sim: play"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eQuit, ::testing::ValuesIn(QUIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornik::test
