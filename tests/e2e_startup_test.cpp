// Start-up of the built program, seen from outside: what it writes to standard error, what the
// simulated system observes, the configuration file it leaves behind and how the process ends.
#include "e2e.h"

namespace vornik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

using Lines = std::vector<std::string>;

const std::string PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
// Compared as a whole with the recorded osascript argument, so every quote and dash counts. The
// adjacent literals join without a separator, which is why each piece carries its own trailing
// space.
const std::string ACCESS_DIALOG =
    "display dialog \"To toggle your mic with a hotkey, turn ON 'Vornik' under Privacy & "
    "Security > Accessibility (the pane just opened). The menu already works; the hotkey starts "
    "working within a second or two of enabling it \xE2\x80\x94 no restart needed.\" with title "
    "\"Vornik needs Accessibility access\" buttons {\"OK\"} default button \"OK\" with icon note";

// The bytes C2 B7 are a middle dot in UTF-8. The space after \xB7 also ends the hex escape, which
// would otherwise take in any hex digits that follow it.
const std::string MUTED_DEFAULT = "Toggle \xC2\xB7 muted by default";
const std::string LIVE_DEFAULT = "Toggle \xC2\xB7 live by default";
const std::string IMAGE_LIVE = "sim: image mic.fill";
const std::string IMAGE_MUTED = "sim: image mic.slash.fill";

// rfind with position 0 can match only at the very start, so any other result means the prefix is
// missing. Output without lines passes, so the content has to be checked separately.
bool all_observations(const RunResult& r) {
    for (const auto& line : r.out_lines())
        if (line.rfind("sim: ", 0) != 0) return false;
    return true;
}

// ---- One start, then a snapshot ----

struct StartCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits only.
    const char* name;
    // With nullopt no file is written at all, which is a different start from one with an empty
    // file.
    std::optional<std::string> file;  // the configuration file before the start
    std::string world;                // world commands read before start-up
    // Every line of standard error in order. The test looks at the entry before the last one to
    // see whether the tap was installed, so RUNNING has to stay at the end.
    std::vector<std::string> err;
    // Two per start: the live icon first, then the state after the start mode was applied. When
    // muting fails, the second one is live again.
    std::vector<std::string> images;   // the "sim: image" observations, in order
    std::vector<std::string> devices;  // the snapshot's device lines
    std::string config;                // the file after the start
    std::vector<std::string> shown;    // further snapshot lines that must be there
};

const StartCase START_CASES[] = {
    {"FirstStartWithoutFile",
     std::nullopt,
     "",
     {says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_MUTED},
     {"sim: device 42 default mute=1 vol0=- vol1=1 vol2=1"},
     DEFAULT_CONFIG,
     {"sim: icon mic.slash.fill", "sim: item " + MUTED_DEFAULT + " = on",
      "sim: item " + LIVE_DEFAULT + " = off", "sim: item Toggle Key > Fn (globe) = on",
      "sim: item Sound > Pop = on", "sim: item Volume > Loud = on", "sim: tap enabled",
      "sim: timers 0", "sim: time 0"}},
    {"LiveByDefaultUnmutes",
     "mode=live_default\n",
     "device 42 mute=1 vol1=1 vol2=1",
     {says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_LIVE},
     {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"},
     config_text("live_default", "fn", "Pop", "1"),
     {"sim: icon mic.fill", "sim: item " + MUTED_DEFAULT + " = off",
      "sim: item " + LIVE_DEFAULT + " = on"}},
    {"ModeInOtherCaseIsMutedByDefault",
     "mode=Live_Default\n",
     "",
     {says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_MUTED},
     {"sim: device 42 default mute=1 vol0=- vol1=1 vol2=1"},
     DEFAULT_CONFIG,
     {"sim: item " + MUTED_DEFAULT + " = on"}},
    {"SavedChoicesAreRestored",
     "mode=muted_default\nhotkey=f14\nsound=Glass\nvolume=0.5\n",
     "",
     {says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_MUTED},
     {"sim: device 42 default mute=1 vol0=- vol1=1 vol2=1"},
     config_text("muted_default", "f14", "Glass", "0.5"),
     {"sim: item Toggle Key > Fn (globe) = off", "sim: item Toggle Key > F14 = on",
      "sim: item Sound > Pop = off", "sim: item Sound > Glass = on",
      "sim: item Volume > Medium = on", "sim: item Volume > Loud = off"}},
    {"UpperCaseHotkeyFallsBackToFn",
     "hotkey=F13\n",
     "",
     {says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_MUTED},
     {"sim: device 42 default mute=1 vol0=- vol1=1 vol2=1"},
     DEFAULT_CONFIG,
     {"sim: item Toggle Key > Fn (globe) = on", "sim: item Toggle Key > F13 = off"}},
    {"HandEditedFileIsRewrittenClean",
     "# mine\n  sound = Hero \nvolume=7\ncolour=blue\nmode=live_default\r\n",
     "",
     {says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_LIVE},
     {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"},
     config_text("live_default", "fn", "Hero", "1"),
     {"sim: item Sound > Hero = on"}},
    {"UnknownSoundIsKeptButTicksNothing",
     "sound=Gong\n",
     "",
     {says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_MUTED},
     {"sim: device 42 default mute=1 vol0=- vol1=1 vol2=1"},
     config_text("muted_default", "fn", "Gong", "1"),
     {"sim: item Sound > Pop = off", "sim: item Sound > None = off"}},
    {"NoDefaultInputDevice",
     std::nullopt,
     "default 0",
     {says::mute_failed(-1), says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_LIVE},
     {"sim: device 42 mute=0 vol0=- vol1=1 vol2=1"},
     DEFAULT_CONFIG,
     {"sim: icon mic.fill", "sim: item " + MUTED_DEFAULT + " = on"}},
    {"InputDeviceRemoved",
     std::nullopt,
     "remove 42",
     {says::mute_failed(-1), says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_LIVE},
     {},
     DEFAULT_CONFIG,
     {"sim: icon mic.fill"}},
    {"SystemRefusesTheDefaultDevice",
     std::nullopt,
     "system-refuses -50",
     {says::mute_failed(-1), says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_LIVE},
     {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"},
     DEFAULT_CONFIG,
     {}},
    {"MuteSwitchRefusesWithItsStatus",
     std::nullopt,
     "device 42 mute=0 mute-refuses=-66 vol1=1 vol2=1",
     {says::mute_failed(-66), says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_LIVE},
     {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"},
     DEFAULT_CONFIG,
     {}},
    {"DeviceWithoutMuteSwitchIsMutedByVolume",
     std::nullopt,
     "device 42 vol1=0.6 vol2=0.8",
     {says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_MUTED},
     {"sim: device 42 default mute=- vol0=- vol1=0 vol2=0"},
     DEFAULT_CONFIG,
     {}},
    {"DeviceWithoutControls",
     std::nullopt,
     "device 42 vol0=1",
     {says::mute_failed(-3), says::TAP_INSTALLED, says::RUNNING},
     {IMAGE_LIVE, IMAGE_LIVE},
     {"sim: device 42 default mute=- vol0=1 vol1=- vol2=-"},
     DEFAULT_CONFIG,
     {}},
    {"WithoutAccessibility",
     std::nullopt,
     "trusted no",
     {says::NO_ACCESS, says::RUNNING},
     {IMAGE_LIVE, IMAGE_MUTED},
     {"sim: device 42 default mute=1 vol0=- vol1=1 vol2=1"},
     DEFAULT_CONFIG,
     {"sim: tap none", "sim: timers 1"}},
    {"TapRefusedWhileTrusted",
     std::nullopt,
     "tap-refuses yes",
     {says::NO_ACCESS, says::RUNNING},
     {IMAGE_LIVE, IMAGE_MUTED},
     {"sim: device 42 default mute=1 vol0=- vol1=1 vol2=1"},
     DEFAULT_CONFIG,
     {"sim: tap none", "sim: timers 1"}},
    {"WithoutAccessibilityOrDevice",
     std::nullopt,
     "trusted no\ndefault 0",
     {says::mute_failed(-1), says::NO_ACCESS, says::RUNNING},
     {IMAGE_LIVE, IMAGE_LIVE},
     {"sim: device 42 mute=0 vol0=- vol1=1 vol2=1"},
     DEFAULT_CONFIG,
     {"sim: icon mic.fill", "sim: tap none", "sim: timers 1"}},
};

class E2eStart : public E2eTest, public ::testing::WithParamInterface<StartCase> {};

// Each case is one complete run: the file is put in place, the world is set, start-up happens and
// one snapshot is taken. Diagnostics, images and devices must match exactly and in order, while
// the other snapshot lines only have to be present.
TEST_P(E2eStart, DiagnosticsObservationsAndFile) {
    const StartCase& c = GetParam();
    if (c.file) write_config(*c.file);
    // The newline after the world text ends its last command, as a case may hold several, such as
    // "trusted no" and "default 0". The snapshot comes last and therefore shows the state after
    // start-up.
    const RunResult r = run("# the world vornik starts in\n" + c.world + "\n\nstate\n");

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_THAT(r.err_lines(), ElementsAreArray(c.err));
    EXPECT_THAT(r.out_starting("sim: image"), ElementsAreArray(c.images));
    EXPECT_THAT(r.out_starting("sim: device"), ElementsAreArray(c.devices));
    // Order and further lines do not matter here, and a case with an empty list passes.
    EXPECT_THAT(r.out_lines(), IsSupersetOf(c.shown));
    EXPECT_EQ(config(), c.config);
    // Start-up is silent otherwise: no sound, and no end but the end of input.
    EXPECT_THAT(r.out_starting("sim: play"), IsEmpty());
    EXPECT_THAT(r.out_starting("sim: terminate"), IsEmpty());
    EXPECT_TRUE(all_observations(r)) << r.out;
    // With the tap in place no dialog or settings pane is shown.
    if (c.err.size() >= 2 && c.err[c.err.size() - 2] == says::TAP_INSTALLED) {
        // With the three lines mute_failed, TAP_INSTALLED and RUNNING the condition looks at index
        // 1. Cases with NO_ACCESS in that place do not get here, because they do hand off the pane
        // and the dialog.
        EXPECT_EQ(recorded(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eStart, ::testing::ValuesIn(START_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Stops ----

struct StopCase {
    const char* name;
    std::string world;
    std::string message;
};

// Each command takes away one thing start-up depends on, and the message is then the only line on
// standard error.
const StopCase STOP_CASES[] = {
    {"OffMainThread", "off-main-thread", "main() must run on the main thread"},
    {"NoButton", "no-button", "status item has no button"},
    {"NoSymbols", "no-symbols", "SF Symbol not found \xE2\x80\x94 needs macOS 11+"},
};

class E2eStop : public E2eTest, public ::testing::WithParamInterface<StopCase> {};

// Runs the same script twice, first without a configuration file and then with one, since a
// stopped start must neither create the file nor rewrite it.
TEST_P(E2eStop, EndsBeforeTouchingMicrophoneOrFile) {
    const StopCase& c = GetParam();
    // A mute switch that refuses: any attempt to touch the microphone would be reported.
    const std::string script = "device 42 mute=0 mute-refuses=-66 vol1=1 vol2=1\n" + c.world +
                               "\nstate\nclick Quit Vornik\n";

    const RunResult fresh = run(script);
    EXPECT_GT(fresh.exit_status, 0);
    // A positive status together with signal 0 means that the program ended itself and was not
    // killed by a crash.
    EXPECT_EQ(fresh.signal, 0);
    EXPECT_THAT(fresh.err_lines(), ElementsAre(c.message));
    // The script still asks for a snapshot and for quitting, and both would print something. Empty
    // output shows that neither was reached.
    EXPECT_EQ(fresh.out, "");
    // Looking for the folder and not for the file also catches a directory that was created and
    // left empty. This has to come before write_config below.
    EXPECT_FALSE(fs::exists(home_ / "Library"));

    // A file that start-up would rewrite stays as it was.
    write_config("hotkey=F13\n");
    const RunResult again = run(script);
    EXPECT_GT(again.exit_status, 0);
    EXPECT_THAT(again.err_lines(), ElementsAre(c.message));
    EXPECT_EQ(again.out, "");
    // A completed start would have replaced this line with the defaults, as the case
    // UpperCaseHotkeyFallsBackToFn shows.
    EXPECT_EQ(config(), "hotkey=F13\n");
    EXPECT_EQ(recorded(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eStop, ::testing::ValuesIn(STOP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Where the file lives ----

struct HomeCase {
    const char* name;
    Home home;
    bool in_home;  // false: relative to the working directory
};

// A trailing slash leads to the same file as the plain path. A home that is unset, empty or not
// valid UTF-8 makes the program use the working directory instead.
const HomeCase HOME_CASES[] = {
    {"Set", Home::Set, true},          {"TrailingSlash", Home::TrailingSlash, true},
    {"Unset", Home::Unset, false},     {"Empty", Home::Empty, false},
    {"NotUtf8", Home::NotUtf8, false},
};

class E2eHome : public E2eTest, public ::testing::WithParamInterface<HomeCase> {};

// The file is seeded with the sound alone. Finding Hero in the result proves that it was read
// there, and finding the three other keys proves that it was written there.
TEST_P(E2eHome, ReadsAndWritesTheFileThere) {
    const HomeCase& c = GetParam();
    const fs::path cwd = root_ / "cwd";
    // The directory must exist before the run, because the program is started inside it.
    fs::create_directories(cwd);
    const fs::path used = config_under(c.in_home ? home_ : cwd);
    // The other candidate place, which must stay without a file, so a program that writes to both
    // fails.
    const fs::path unused = config_under(c.in_home ? cwd : home_);
    write_file(used, "sound=Hero\n");

    const RunResult r = run("state\n", c.home, cwd);

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre(says::TAP_INSTALLED, says::RUNNING));
    EXPECT_EQ(read_file(used), config_text("muted_default", "fn", "Hero", "1"));
    EXPECT_FALSE(fs::exists(unused));
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eHome, ::testing::ValuesIn(HOME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The Accessibility flow over time ----

using E2eAccess = E2eTest;

// Follows one process through the retry timer, which ticks every 2 simulated seconds until the tap
// can be installed. The clock moves only by the waited amounts, so the steps below add up to exact
// times.
TEST_F(E2eAccess, GrantedLaterInstallsTheTapOnTheNextTick) {
    Session s = session();
    // Access is withdrawn in the very first step, before start-up, so the first attempt to install
    // the tap already fails.
    EXPECT_THAT(s.step("trusted no\nstate"),
                IsSupersetOf(Lines{"sim: tap none", "sim: timers 1", "sim: time 0"}));
    // Lines that were taken do not come back, so every later take_err covers only what was written
    // since the previous one.
    EXPECT_THAT(s.take_err(), ElementsAre(says::NO_ACCESS, says::RUNNING));
    // The pane is opened before the dialog that refers to it.
    EXPECT_THAT(handoffs(2), ElementsAre(ElementsAre("open", PANE),
                                         ElementsAre("osascript", "-e", ACCESS_DIALOG)));

    // Ticks at 2 and 4 find no access and say nothing; the menu works meanwhile, the hotkey not.
    EXPECT_THAT(s.step("wait 5"), IsEmpty());
    // The next tick is due at 6, and the one timer left shows that the failed ticks at 2 and 4 did
    // not end the retries.
    EXPECT_THAT(s.step("state"),
                IsSupersetOf(Lines{"sim: tap none", "sim: timers 1", "sim: time 5"}));
    EXPECT_THAT(s.step("click Sound > Glass"), ElementsAre("sim: play Glass 1"));
    EXPECT_THAT(s.step("press fn\nrelease fn"), IsEmpty());
    EXPECT_THAT(s.take_err(), IsEmpty());

    // Granted at 5: nothing until the tick at 6.
    EXPECT_THAT(s.step("trusted yes\nwait 0.5"), IsEmpty());
    EXPECT_THAT(s.take_err(), IsEmpty());
    // 5.5 plus 0.5 is exactly 6, and a tick due at the end of a wait still fires within it.
    EXPECT_THAT(s.step("wait 0.5"), IsEmpty());
    EXPECT_THAT(s.take_err(), ElementsAre(says::TAP_INSTALLED));
    EXPECT_THAT(s.step("state"),
                IsSupersetOf(Lines{"sim: tap enabled", "sim: timers 0", "sim: time 6"}));

    // The microphone was muted at start-up and the presses without a tap changed nothing, so this
    // first effective press makes it live. Glass is the sound chosen while the tap was missing.
    EXPECT_THAT(s.step("press fn\nrelease fn"), ElementsAre(IMAGE_LIVE, "sim: play Glass 1"));
    // The timer is gone: no further tick, line or dialog.
    EXPECT_THAT(s.step("wait 20"), IsEmpty());
    const RunResult end = s.finish();
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(end.err, "");
    // Just the pane and the dialog from start-up: neither the failed ticks nor the late
    // installation handed off anything more.
    EXPECT_EQ(recorded(), 2u);
}

TEST_F(E2eAccess, TrustedButRefusedTapIsRetriedSilently) {
    Session s = session();
    // The wait covers the ticks at 2 and 4, which both find the tap still refused.
    EXPECT_THAT(s.step("tap-refuses yes\nwait 4\nstate"),
                IsSupersetOf(Lines{"sim: tap none", "sim: timers 1", "sim: time 4"}));
    EXPECT_THAT(s.take_err(), ElementsAre(says::NO_ACCESS, says::RUNNING));
    // The clock goes from 4 to 6, where the next tick succeeds and removes the timer.
    EXPECT_THAT(s.step("tap-refuses no\nwait 2\nstate"),
                IsSupersetOf(Lines{"sim: tap enabled", "sim: timers 0", "sim: time 6"}));
    EXPECT_THAT(s.take_err(), ElementsAre(says::TAP_INSTALLED));
    EXPECT_EQ(s.finish().exit_status, 0);
}

TEST_F(E2eAccess, NeverGrantedKeepsTickingAndTheMenuKeepsWorking) {
    // Two waits of 600 make 1200 seconds of failed ticks, with a menu choice in between. NO_ACCESS
    // must still appear only once, and the device must end unmuted by that choice.
    const RunResult r = run("trusted no\nwait 600\nclick " + LIVE_DEFAULT + "\nwait 600\nstate\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre(says::NO_ACCESS, says::RUNNING));
    EXPECT_THAT(r.out_lines(),
                IsSupersetOf(Lines{"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1",
                                   "sim: tap none", "sim: timers 1", "sim: time 1200"}));
    EXPECT_EQ(config(), config_text("live_default", "fn", "Pop", "1"));
}

// ---- Input handling ----

using E2eInput = E2eTest;

// The second press finds no device and fails with -1, so the program stays live. The third one
// therefore mutes, although the new device already starts with mute=1: the toggle goes by the
// program's own state and not by the device's.
TEST_F(E2eInput, WorldCommandsBetweenEventsApplyWhenReached) {
    const RunResult r =
        run("press fn\nrelease fn\n"
            "remove 42\n"
            "press fn\nrelease fn\n"
            "device 42 mute=1\ndefault 42\n"
            "press fn\nrelease fn\n"
            "state\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(),
                ElementsAre(says::TAP_INSTALLED, says::RUNNING, says::mute_failed(-1)));
    // Unmuted; then a failed mute shows the unchanged state again; then muted on the new device.
    EXPECT_THAT(r.out_starting("sim: image"),
                ElementsAre(IMAGE_LIVE, IMAGE_MUTED, IMAGE_LIVE, IMAGE_LIVE, IMAGE_MUTED));
    // Three presses give two sounds, because the failed mute plays none.
    EXPECT_THAT(r.out_starting("sim: play"), ElementsAre("sim: play Pop 1", "sim: play Pop 1"));
    EXPECT_THAT(r.out_starting("sim: device"),
                ElementsAre("sim: device 42 default mute=1 vol0=- vol1=- vol2=-"));
}

// The exact list leaves no room for "sim: terminate", which appears only when the program is told
// to quit.
TEST_F(E2eInput, EndOfInputEndsNormallyWithoutTerminating) {
    const RunResult r = run("press fn\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_THAT(r.out_lines(), ElementsAre(IMAGE_LIVE, IMAGE_MUTED, IMAGE_LIVE, "sim: play Pop 1"));
}

// One command has a word too many, one a key name in the wrong case, one no menu path and one no
// number. The reports go to standard output, and the valid command at the end still runs, at time
// 0 because the bad wait moved nothing.
TEST_F(E2eInput, MalformedCommandsAreReportedAndSkipped) {
    const RunResult r = run("state please\npress F13\nclick\nwait soon\nstate\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.out_lines(),
                IsSupersetOf(Lines{"sim: bad command: state please", "sim: bad command: press F13",
                                   "sim: bad command: click", "sim: bad command: wait soon",
                                   "sim: time 0"}));
    EXPECT_THAT(r.err_lines(), ElementsAre(says::TAP_INSTALLED, says::RUNNING));
}

TEST_F(E2eInput, CommandLineArgumentsChangeNothing) {
    write_config("volume=0.3\n");
    // One argument looks like a configuration line and another is not valid UTF-8. The start mode
    // stays muted and the volume from the file survives.
    const RunResult r =
        run("state\n", Home::Set, {}, {"--help", "mode=live_default", "-v", "\xFF"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre(says::TAP_INSTALLED, says::RUNNING));
    EXPECT_THAT(r.out_starting("sim: image"), ElementsAre(IMAGE_LIVE, IMAGE_MUTED));
    EXPECT_EQ(config(), config_text("muted_default", "fn", "Pop", "0.3"));
}

TEST_F(E2eInput, TerminalGetsTheCommandListOnceAndAPromptPerRead) {
    // The process is started directly here, since the test needs terminal input and the raw output
    // text with its prompts.
    auto process = start(Home::Set, {}, {}, /*terminal_input=*/true);
    process->write("state\n");
    const RunResult r = process->wait();
    EXPECT_EQ(r.exit_status, 0);
    const std::string out = process->out_text();

    // Prompts stand at the start of a line, before whatever the command read next caused.
    std::vector<std::string> lines;
    size_t prompts = 0, banners = 0;
    for (std::string line : lines_of(out)) {
        // A loop, because a command that prints nothing leaves its prompt on the same line as the
        // next one, giving "> > " in front of the text.
        while (line.rfind("> ", 0) == 0) {
            line.erase(0, 2);
            ++prompts;
        }
        if (line == "sim: world commands:") ++banners;
        // The last line holds nothing but a prompt and is empty once that is stripped, so it must
        // not count as output.
        if (!line.empty()) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "sim: world commands:");
    EXPECT_EQ(banners, 1u);
    // One read gives `state`, the next finds the end of input.
    EXPECT_EQ(prompts, 2u);
    // The last read found the end of input and printed nothing, so its prompt closes the output
    // without a line break.
    EXPECT_EQ(out.substr(out.size() - 2), "> ");
    // Apart from the prompts, standard output holds observations only.
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("sim: ", 0), 0u) << line;
    }
    EXPECT_THAT(lines, IsSupersetOf(Lines{IMAGE_MUTED, "sim: time 0"}));
}

// At a terminal the hand-offs are shown, not started: on Linux `open` is another program
// altogether and there is no osascript. The stand-ins on PATH record nothing.
TEST_F(E2eInput, TerminalShowsHandOffsInsteadOfStartingThem) {
    auto process = start(Home::Set, {}, {}, /*terminal_input=*/true);
    // This causes three hand-offs: start-up without access opens the pane and shows its dialog,
    // and the About action adds a second dialog.
    process->write("trusted no\nwait 0\nsend showAbout:\n");
    const RunResult r = process->wait();
    EXPECT_EQ(r.exit_status, 0);
    std::vector<std::string> spawns;
    for (std::string line : lines_of(process->out_text())) {
        while (line.rfind("> ", 0) == 0) line.erase(0, 2);
        // The prompts have to be stripped first, as a spawn line may stand right behind one and
        // would not match at position 0.
        if (line.rfind("sim: spawn ", 0) == 0) spawns.push_back(line);
    }
    // Must stop the test on a mismatch, because the elements are indexed below.
    ASSERT_EQ(spawns.size(), 3u);
    EXPECT_EQ(spawns[0],
              "sim: spawn open x-apple.systempreferences:com.apple.preference.security?"
              "Privacy_Accessibility");
    EXPECT_EQ(spawns[1].rfind("sim: spawn osascript -e display dialog \"To toggle your mic", 0),
              0u);
    // Only the beginning is compared, so whatever follows 0.2 in the dialog text is left open.
    EXPECT_EQ(spawns[2].rfind("sim: spawn osascript -e display dialog \"Vornik 0.2", 0), 0u);
    EXPECT_EQ(recorded(), 0u);
}

}  // namespace
}  // namespace vornik::test
