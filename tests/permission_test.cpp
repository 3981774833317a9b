#include "permission.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_state.h"
#include "delegate.h"
#include "diag.h"
#include "event_tap.h"
#include "handoff.h"
#include "settings.h"
#include "stand_ins.h"
#include "support.h"

namespace vornik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::ExitedWithCode;
using ::testing::IsEmpty;

// Written out rather than taken from the unit, so that a changed text shows up here.
constexpr std::string_view WARNING =
    "\u26a0\ufe0f  Accessibility not granted yet \u2014 opening the settings pane.";
constexpr std::string_view INSTALLED = "[tap] installed \u2014 hotkey is live";
constexpr std::string_view PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
constexpr std::string_view DIALOG_SCRIPT =
    "display dialog \"To toggle your mic with a hotkey, turn ON 'Vornik' under Privacy & "
    "Security > Accessibility (the pane just opened). The menu already works; the hotkey starts "
    "working within a second or two of enabling it \u2014 no restart needed.\" with title "
    "\"Vornik needs Accessibility access\" buttons {\"OK\"} default button \"OK\" with icon note";

constexpr int64_t SECOND = 1'000'000'000;

using test::marks;

// Everything of the state that a tick must leave alone, as one line.
std::string app_now() {
    std::string text = "<empty>";
    APP.borrow([&](std::optional<AppState>& slot) {
        if (!slot) return;
        const AppState& s = *slot;
        text = "hotkey=" + std::string(s.hotkey.id) + " key_down=" + std::to_string(s.key_down) +
               " sound=" + s.sound_name + " object=" + (s.sound ? "yes" : "no") +
               " volume=" + sim::format_float(s.volume) +
               " live_default=" + std::to_string(s.live_default) +
               " muted=" + std::to_string(s.muted) +
               " modes=" + std::to_string(s.muted_default_item->state()) +
               std::to_string(s.live_default_item->state()) + " keys=[" +
               marks(s.hotkey_menu.get()) + "] sounds=[" + marks(s.sound_menu.get()) +
               "] volumes=[" + marks(s.volume_menu.get()) + "]";
    });
    return text;
}

objc::Ref<appkit::Object> delegate_in_app() {
    objc::Ref<appkit::Object> delegate;
    APP.borrow([&](std::optional<AppState>& slot) {
        if (slot) delegate = slot->delegate;
    });
    return delegate;
}

// A state as start-up has it when the flow begins: the saved choices applied.
void store_applied_state() {
    AppState state = test::make_state(0.65f, HOTKEYS[4], true);
    state.apply_settings("Glass", HOTKEYS[4], true);
    test::store_in_app(std::move(state));
}

using test::StandIns;

class PermissionTest : public test::StateTest {
  protected:
    void TearDown() override { test::empty_app(); }
};

// ---- Starting the flow (no tick runs, so the tap is never tried) ----

TEST(PermissionTexts, WarningStartsWithTheSignAndTwoSpaces) {
    EXPECT_EQ(WARNING.substr(0, 8), "\xE2\x9A\xA0\xEF\xB8\x8F\x20\x20");
}

// The scripted world says what a Mac says.
TEST(PermissionTexts, TheScriptedWorldUsesTheMacTexts) {
    const platform::PermissionTexts& texts = platform::PERMISSION_TEXTS;
    EXPECT_EQ(texts.warning, WARNING);
    EXPECT_EQ(texts.pane, PANE);
    EXPECT_EQ(dialog_script(texts.title, texts.message), DIALOG_SCRIPT);
}

struct StartCase {
    const char* name;
    std::vector<const char*> programs;  // on PATH
    std::vector<std::vector<std::string>> launches;
};

class PermissionStart : public PermissionTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(PermissionStart, WarnsOpensThePaneShowsTheDialogAndSchedulesTheTimer) {
    const StartCase& c = GetParam();
    world("trusted no");
    store_applied_state();
    const objc::Ref<appkit::Object> delegate = delegate_in_app();
    const std::string before = app_now();
    output();
    test::audio_log();
    fs::remove(home.config());
    StandIns stand_ins(c.programs);

    const auto err = test::stderr_of([&] { start_permission_flow(delegate.get()); });

    EXPECT_THAT(err, ElementsAre(WARNING));
    // The pane first, then the dialog; a program that cannot be started changes nothing else.
    EXPECT_EQ(stand_ins.launches(c.launches.size()), c.launches);
    EXPECT_EQ(sim::valid_timers(), 1u);
    EXPECT_EQ(sim::now_nanoseconds(), 0);
    // The flow itself neither tries the tap nor touches the state.
    EXPECT_THAT(sim::tap_requests(), IsEmpty());
    EXPECT_EQ(app_now(), before);
    EXPECT_THAT(output(), IsEmpty());
    EXPECT_THAT(test::audio_log(), IsEmpty());
    EXPECT_FALSE(fs::exists(home.config()));
}

const std::vector<std::string> OPEN_PANE = {"open", std::string(PANE)};
const std::vector<std::string> SHOW_DIALOG = {"osascript", "-e", std::string(DIALOG_SCRIPT)};

INSTANTIATE_TEST_SUITE_P(
    Permission, PermissionStart,
    ::testing::Values(StartCase{"BothPrograms", {"open", "osascript"}, {OPEN_PANE, SHOW_DIALOG}},
                      StartCase{"NoOpen", {"osascript"}, {SHOW_DIALOG}},
                      StartCase{"NoScriptRunner", {"open"}, {OPEN_PANE}},
                      StartCase{"NoPrograms", {}, {}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A desktop has no pane to open: its warning, then the dialog alone, and the same timer.
TEST_F(PermissionTest, TextsWithoutAPaneOpenNothingAndStillSchedule) {
    world("trusted no");
    store_applied_state();
    const objc::Ref<appkit::Object> delegate = delegate_in_app();
    const std::string before = app_now();
    output();
    StandIns stand_ins({"open", "osascript"});
    const platform::PermissionTexts& texts = platform::DESKTOP_PERMISSION_TEXTS;
    ASSERT_TRUE(texts.pane.empty());

    const auto err = test::stderr_of([&] { start_permission_flow(delegate.get(), texts); });

    EXPECT_THAT(err, ElementsAre(texts.warning));
    const std::vector<std::string> dialog = {"osascript", "-e",
                                             dialog_script(texts.title, texts.message)};
    EXPECT_THAT(stand_ins.launches(1), ElementsAre(dialog));
    // The one child has been collected; an opener, had it started, would still be there.
    siginfo_t info{};
    EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(sim::valid_timers(), 1u);
    EXPECT_THAT(sim::tap_requests(), IsEmpty());
    EXPECT_EQ(app_now(), before);
    EXPECT_THAT(output(), IsEmpty());
}

TEST_F(PermissionTest, UntrustedRetryWritesAndTriesNothing) {
    world("trusted no");
    const auto err = test::stderr_of([] { Delegate::retry_permission(nullptr, nullptr, nullptr); });
    EXPECT_THAT(err, IsEmpty());
    EXPECT_THAT(sim::tap_requests(), IsEmpty());
    EXPECT_EQ(sim::tap_state(), sim::TapState::None);
}

// ---- Ticks ----
//
// A tick may install the tap, and that happens once per process, so each scenario runs in a
// fresh process: the death test re-runs the test binary. The child writes a transcript on
// standard error, the program's own lines interleaved with what the test observed, and the
// parent compares it whole.

void note(const std::string& line) {
    diag(line);
}

std::string tap_text() {
    switch (sim::tap_state()) {
        case sim::TapState::None:
            return "none";
        case sim::TapState::Enabled:
            return "enabled";
        case sim::TapState::Disabled:
            return "disabled";
    }
    return "?";
}

void probe() {
    note("t=" + sim::format_number(static_cast<double>(sim::now_nanoseconds()) / SECOND) +
         " requests=" + std::to_string(sim::tap_requests().size()) +
         " timers=" + std::to_string(sim::valid_timers()) + " tap=" + tap_text());
}

// One step of a scenario: let virtual time pass, or change the world.
struct Step {
    int64_t wait = 0;
    const char* world = nullptr;
};
Step wait_ns(int64_t nanoseconds) {
    return {nanoseconds, nullptr};
}
Step change(const char* command) {
    return {0, command};
}

struct TickCase {
    const char* name;
    const char* world;
    bool with_state;
    bool tap_before;  // the tap was installed before the flow started
    std::vector<Step> steps;
    std::vector<std::string> transcript;
};

[[noreturn]] void leave_child() {
    // The fixture that made the temporary HOME is not destroyed on the way out.
    if (const char* home = getenv("HOME");
        home && std::string_view(home).rfind("/tmp/vornik-home-", 0) == 0) {
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
    std::_Exit(0);
}

[[noreturn]] void run_ticks(const TickCase& c) {
    setenv("PATH", "/nonexistent/vornik-test", 1);  // no hand-offs from this child
    sim::install_script(c.world);
    objc::Ref<appkit::Object> delegate;
    if (c.with_state) {
        store_applied_state();
        delegate = delegate_in_app();
    } else {
        test::empty_app();
        delegate = make_delegate();
    }
    if (c.tap_before && !install_tap()) note("tap refused before the flow");
    const std::string before = app_now();
    fs::remove(config_path());
    sim::take_output();
    test::audio_log();

    start_permission_flow(delegate.get());
    probe();
    for (const Step& step : c.steps) {
        if (step.world != nullptr) {
            dynamic_cast<sim::ScriptedWorld&>(sim::world()).apply(step.world);
            note(std::string("world: ") + step.world);
        } else {
            sim::execute(sim::Wait{step.wait});
            probe();
        }
    }

    const std::string after = app_now();
    note(after == before ? "state unchanged" : "state changed: " + after);
    for (const std::string& line : sim::take_output()) note(line);
    note("audio calls " + std::to_string(test::audio_log().size()));
    note(fs::exists(config_path()) ? "config written" : "config none");
    leave_child();
}

class PermissionTickDeathTest : public PermissionTest,
                                public ::testing::WithParamInterface<TickCase> {};

TEST_P(PermissionTickDeathTest, Transcript) {
    std::string want;
    for (const std::string& line : GetParam().transcript) want += line + "\n";
    EXPECT_EXIT(run_ticks(GetParam()), ExitedWithCode(0), ::testing::Eq(want));
}

const std::string WARN(WARNING);
const std::string LIVE(INSTALLED);
// How every scenario ends: the tick never touches the state, the microphone or the file.
const std::vector<std::string> UNTOUCHED = {"state unchanged", "audio calls 0", "config none"};

std::vector<std::string> lines(std::vector<std::string> head) {
    head.insert(head.end(), UNTOUCHED.begin(), UNTOUCHED.end());
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    Permission, PermissionTickDeathTest,
    ::testing::Values(
        TickCase{
            "NeverTrusted",
            "trusted no",
            true,
            false,
            {wait_ns(2 * SECOND), wait_ns(2 * SECOND), wait_ns(96 * SECOND)},
            lines({WARN, "t=0 requests=0 timers=1 tap=none", "t=2 requests=0 timers=1 tap=none",
                   "t=4 requests=0 timers=1 tap=none", "t=100 requests=0 timers=1 tap=none"})},
        // Each tick tries the tap once, every 2 seconds, and says nothing while it is refused.
        TickCase{
            "TrustedButRefused",
            "tap-refuses yes",
            true,
            false,
            {wait_ns(2 * SECOND - 1), wait_ns(1), wait_ns(2 * SECOND), wait_ns(10 * SECOND)},
            lines({WARN, "t=0 requests=0 timers=1 tap=none",
                   "t=1.999999999 requests=0 timers=1 tap=none", "t=2 requests=1 timers=1 tap=none",
                   "t=4 requests=2 timers=1 tap=none", "t=14 requests=7 timers=1 tap=none"})},
        TickCase{
            "RefusedThenAllowed",
            "tap-refuses yes",
            true,
            false,
            {wait_ns(2 * SECOND), change("tap-refuses no"), wait_ns(2 * SECOND),
             wait_ns(60 * SECOND)},
            lines({WARN, "t=0 requests=0 timers=1 tap=none", "t=2 requests=1 timers=1 tap=none",
                   "world: tap-refuses no", LIVE, "t=4 requests=2 timers=0 tap=enabled",
                   "t=64 requests=2 timers=0 tap=enabled"})},
        TickCase{
            "GrantedFiveSecondsLater",
            "trusted no",
            true,
            false,
            {wait_ns(5 * SECOND), change("trusted yes"), wait_ns(SECOND - 1), wait_ns(1),
             wait_ns(60 * SECOND)},
            lines({WARN, "t=0 requests=0 timers=1 tap=none", "t=5 requests=0 timers=1 tap=none",
                   "world: trusted yes", "t=5.999999999 requests=0 timers=1 tap=none", LIVE,
                   "t=6 requests=1 timers=0 tap=enabled", "t=66 requests=1 timers=0 tap=enabled"})},
        TickCase{
            "TrustedAtTheFirstTick",
            "",
            true,
            false,
            {wait_ns(2 * SECOND), wait_ns(60 * SECOND)},
            lines({WARN, "t=0 requests=0 timers=1 tap=none", LIVE,
                   "t=2 requests=1 timers=0 tap=enabled", "t=62 requests=1 timers=0 tap=enabled"})},
        TickCase{
            "TrustedAtTheFirstTickWithEmptySlot",
            "",
            false,
            false,
            {wait_ns(2 * SECOND), wait_ns(60 * SECOND)},
            lines({WARN, "t=0 requests=0 timers=1 tap=none", LIVE,
                   "t=2 requests=1 timers=0 tap=enabled", "t=62 requests=1 timers=0 tap=enabled"})},
        // The tap exists already: the tick stops its timer without a second line.
        TickCase{"TapAlreadyInstalled",
                 "",
                 true,
                 true,
                 {wait_ns(2 * SECOND), wait_ns(60 * SECOND)},
                 lines({LIVE, WARN, "t=0 requests=1 timers=1 tap=enabled",
                        "t=2 requests=1 timers=0 tap=enabled",
                        "t=62 requests=1 timers=0 tap=enabled"})}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

// Called without a timer, a successful retry installs the tap and has nothing to stop.
TEST_F(PermissionTest, RetryWithoutSenderInstallsTheTap) {
    EXPECT_EXIT(
        {
            Delegate::retry_permission(nullptr, nullptr, nullptr);
            probe();
            leave_child();
        },
        ExitedWithCode(0), ::testing::Eq(LIVE + "\nt=0 requests=1 timers=0 tap=enabled\n"));
}

}  // namespace
}  // namespace vornik
