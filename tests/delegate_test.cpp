/*
 * Calls the menu's action handlers directly with the three arguments the Objective-C runtime would
 * pass, and checks what each one leaves behind: the state in APP, the simulator's output, the
 * CoreAudio log and the settings file. The fixture stores a fresh state and discards what that
 * recorded; a test then calls a handler and reads those four places. Reading the output or the
 * audio log also empties it, so every check sees only what happened since the last one. Quitting
 * ends the process, so those tests run in a child that reports on standard error. The closing
 * tests cover item titles and the registered class itself.
 */
#include "delegate.h"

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
#include "diag.h"
#include "expected.h"
#include "handoff.h"
#include "settings.h"
#include "stand_ins.h"
#include "support.h"

namespace vornik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::IsEmpty;

using Handler = void (*)(id, SEL, id) noexcept;

using test::ABOUT_SCRIPT;
constexpr std::string_view ABOUT = test::ABOUT_TEXT;

using test::marks;

// Everything a handler could change in the state, as one line.
std::string describe(const AppState& s) {
    // The flags print as 0 or 1, and "modes" holds the muted item's state followed by the live
    // item's, so "10" means muted by default is ticked. A fresh state reads "hotkey=fn key_down=0
    // sound=Pop object=no volume=1 live_default=0 muted=0 modes=00 keys=[] sounds=[] volumes=[]".
    // Tests compare this text whole, so a changed label or order here must be followed in their
    // expected strings.
    return "hotkey=" + std::string(s.hotkey.id) + " key_down=" + std::to_string(s.key_down) +
           " sound=" + s.sound_name + " object=" + (s.sound ? "yes" : "no") +
           " volume=" + sim::format_float(s.volume) +
           " live_default=" + std::to_string(s.live_default) + " muted=" + std::to_string(s.muted) +
           " modes=" + std::to_string(s.muted_default_item->state()) +
           std::to_string(s.live_default_item->state()) + " keys=[" + marks(s.hotkey_menu.get()) +
           "] sounds=[" + marks(s.sound_menu.get()) + "] volumes=[" + marks(s.volume_menu.get()) +
           "]";
}

// An empty slot gives the text "<empty>" instead of a failure, so before-and-after comparisons
// also work in tests that run without a state.
std::string app_now() {
    std::string text = "<empty>";
    APP.borrow([&](std::optional<AppState>& slot) {
        if (slot) text = describe(*slot);
    });
    return text;
}

// ASSERT_TRUE returns from the lambda only: with an empty slot the edit is skipped and the failure
// recorded, but the calling test carries on.
template <class F>
void edit_app(F&& f) {
    APP.borrow([&](std::optional<AppState>& slot) {
        ASSERT_TRUE(slot);
        f(*slot);
    });
}

// A menu item that is in no menu, as the simulator's `send` makes them.
objc::Ref<appkit::MenuItem> item(std::string_view title) {
    return make_item(title, nullptr, appkit::Object{});
}

// The CoreAudio writes only.
std::vector<std::string> audio_writes() {
    std::vector<std::string> writes;
    // Taking the log empties it, so the reads dropped here are gone for later checks too. The
    // search is pinned to position 0, which makes it a test for the prefix "set ".
    for (std::string& line : test::audio_log())
        if (line.rfind("set ", 0) == 0) writes.push_back(std::move(line));
    return writes;
}

// A state as start-up makes it (sound "Pop" named but not looked up, volume 1, hotkey Fn,
// muted by default), alone in APP, with nothing recorded yet.
class DelegateTest : public test::StateTest {
  protected:
    // The base sets up first because start() needs the simulated world and the temporary home to
    // be there.
    void SetUp() override {
        test::StateTest::SetUp();
        start("");
    }
    // APP outlives a single test, so the state is taken out here, while the fixture's own members
    // still exist.
    void TearDown() override { test::empty_app(); }

    // The order matters: the world comes first, then the state made in it, and last both logs are
    // emptied so that nothing from the set-up is blamed on the handler under test. Tests may call
    // this again to begin afresh with another world script, and loops that do so remove the
    // settings file separately.
    void start(std::string_view script) {
        world(script);
        test::store_in_app(test::make_state());
        output();
        test::audio_log();
    }

    // A missing file gives nullopt and an empty one gives an empty string, so "never written"
    // stays distinct from "written with nothing". Binary mode keeps the bytes exact for comparison
    // with settings_text.
    std::optional<std::string> config() const {
        std::ifstream in(home.config(), std::ios::binary);
        if (!in) return std::nullopt;
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Removing an absent file is not an error, so this may be called before anything has been
    // saved.
    void forget_config() const { fs::remove(home.config()); }

    // Nothing observable happened: no sim line, no CoreAudio call, no file.
    void expect_untouched() {
        // The settings file must be absent, not merely unchanged. A test that has already made a
        // choice has to drain the output and call forget_config before it relies on this check.
        EXPECT_THAT(output(), IsEmpty());
        EXPECT_THAT(test::audio_log(), IsEmpty());
        EXPECT_EQ(config(), std::nullopt);
    }
};

// ---- Start mode ----

struct ModeCase {
    const char* name;
    Handler handler;
    bool live;
    // The one CoreAudio write expected, as device, property, value and resulting status: "set 42
    // mute/inpt/0 = 1 -> 0" mutes device 42 and succeeds.
    const char* mute_write;
    const char* image;
    const char* modes;  // states of the two start-mode items
};

class DelegateStartMode : public DelegateTest, public ::testing::WithParamInterface<ModeCase> {};

// The second round chooses the mode that is already in force. It must still write the mute, set
// the image and save.
TEST_P(DelegateStartMode, AppliesTheModeEveryTimeItIsChosen) {
    const ModeCase& c = GetParam();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Without this, the second round could pass on the file left by the first.
        forget_config();
        const std::vector<std::string> err =
            test::stderr_of([&] { c.handler(nullptr, nullptr, nullptr); });

        EXPECT_THAT(err, IsEmpty());
        EXPECT_THAT(audio_writes(), ElementsAre(c.mute_write));
        EXPECT_THAT(output(), ElementsAre(c.image));
        EXPECT_EQ(config(), settings_text(c.live, "fn", "Pop", 1.0f));
        APP.borrow([&](std::optional<AppState>& slot) {
            ASSERT_TRUE(slot);
            EXPECT_EQ(slot->live_default, c.live);
            // Choosing a start mode also applies it at once, so the muted flag ends up the
            // opposite of the live default.
            EXPECT_EQ(slot->muted, !c.live);
            EXPECT_EQ(std::to_string(slot->muted_default_item->state()) +
                          std::to_string(slot->live_default_item->state()),
                      c.modes);
        });
    }
}

// The two rows mirror each other: muted by default writes 1 and ticks the first item, live by
// default writes 0 and ticks the second. The names become part of the test names, so they may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Delegate, DelegateStartMode,
    ::testing::Values(ModeCase{"MutedByDefault", &Delegate::toggle_muted_default, false,
                               "set 42 mute/inpt/0 = 1 -> 0", "sim: image mic.slash.fill", "10"},
                      ModeCase{"LiveByDefault", &Delegate::toggle_live_default, true,
                               "set 42 mute/inpt/0 = 0 -> 0", "sim: image mic.fill", "01"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// With device 42 removed, the mute cannot be written. The user is told in exactly one line, and
// the choice is kept and saved regardless.
TEST_F(DelegateTest, StartModeWithoutDeviceReportsOnceAndStillSaves) {
    start("remove 42");
    const std::vector<std::string> err =
        test::stderr_of([] { Delegate::toggle_muted_default(nullptr, nullptr, nullptr); });

    EXPECT_THAT(err, ElementsAre("[mute] failed (OSStatus -1) \u2014 is an input device present?"));
    EXPECT_THAT(audio_writes(), IsEmpty());
    EXPECT_EQ(config(), settings_text(false, "fn", "Pop", 1.0f));
    // modes=10 shows that the choice was recorded, while muted=0 shows that the flag follows the
    // failed write and does not claim a mute that never happened.
    EXPECT_EQ(app_now(),
              "hotkey=fn key_down=0 sound=Pop object=no volume=1 live_default=0 muted=0 "
              "modes=10 keys=[] sounds=[] volumes=[]");
}

// ---- Hotkey ----

struct HotkeyCase {
    const char* title;
    const char* id;
};

TEST_F(DelegateTest, HotkeyTitleSelectsItsRow) {
    const HotkeyCase cases[] = {
        {"Fn (globe)", "fn"},
        {"Right Command", "right_command"},
        {"Right Option", "right_option"},
        {"Right Control", "right_control"},
        {"F13", "f13"},
        {"F14", "f14"},
        {"F15", "f15"},
    };
    for (const HotkeyCase& c : cases) {
        SCOPED_TRACE(c.title);
        start("");
        // The key is held down beforehand, so key_down=0 below proves that choosing a hotkey also
        // releases the old one.
        edit_app([](AppState& s) { s.key_down = true; });

        // The temporary item lives until the end of the full expression, so its raw pointer stays
        // valid for the whole call. Storing the pointer and calling on a later line would leave it
        // dangling.
        Delegate::choose_hotkey(nullptr, nullptr, item(c.title).get().ptr);

        // The first row picks the hotkey that a fresh state already has, so it also shows that the
        // tick and the save do not depend on a change.
        EXPECT_EQ(app_now(), "hotkey=" + std::string(c.id) +
                                 " key_down=0 sound=Pop object=no volume=1 live_default=0 "
                                 "muted=0 modes=00 keys=[" +
                                 c.title + "] sounds=[] volumes=[]");
        EXPECT_EQ(config(), settings_text(false, c.id, "Pop", 1.0f));
        // A hotkey choice neither plays nor touches the microphone.
        EXPECT_THAT(output(), IsEmpty());
        EXPECT_THAT(test::audio_log(), IsEmpty());
        // Each row has to write its own file; a leftover from the previous row must not satisfy
        // the check.
        forget_config();
    }
}

TEST_F(DelegateTest, HotkeyTitleThatNamesNoRowChangesNothing) {
    // Ids, other cases and near misses of the labels.
    const char* const titles[] = {"fn",           "right_option", "f13", "Fn",
                                  "fn (globe)",   "F16",          "",    "Right Option ",
                                  " F13",         "right option", "F1",  "Toggle Key",
                                  "Fn (globe)\n", "Right\tOption"};
    // A held key makes the state differ from a fresh one, so a handler that released the key
    // before it had matched the title would be caught.
    edit_app([](AppState& s) { s.key_down = true; });
    // One snapshot serves all the titles, because none of them may change anything, not even for
    // the next one.
    const std::string before = app_now();
    for (const char* title : titles) {
        SCOPED_TRACE(title);
        Delegate::choose_hotkey(nullptr, nullptr, item(title).get().ptr);
        EXPECT_EQ(app_now(), before);
        expect_untouched();
    }
}

// ---- Sound ----

struct SoundCase {
    const char* title;
    // Whether a sound object is expected in the state afterwards; a name alone does not give one.
    bool object;
    std::vector<std::string> output;
    // The title left ticked in the sound menu, or empty when no item carries that name.
    const char* mark;
};

// The name is taken as given, and the object, the tick and the preview follow from it separately.
// "None" is ticked but has no object and plays nothing; "glass" differs from "Glass" only in case,
// yet it is kept as the name with no tick and no sound.
TEST_F(DelegateTest, SoundTitleBecomesTheSoundName) {
    const SoundCase cases[] = {
        {"Glass", true, {"sim: play Glass 1"}, "Glass"},
        {"Submarine", true, {"sim: play Submarine 1"}, "Submarine"},
        {"None", false, {}, "None"},
        // Not looked up in the menu's list: a name the system lacks is kept, and is silent.
        {"Trumpet", false, {}, ""},
        {"glass", false, {}, ""},
        {"", false, {}, ""},
    };
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(c.title);
        start("");

        Delegate::choose_sound(nullptr, nullptr, item(c.title).get().ptr);

        EXPECT_EQ(app_now(), "hotkey=fn key_down=0 sound=" + std::string(c.title) +
                                 " object=" + (c.object ? "yes" : "no") +
                                 " volume=1 live_default=0 muted=0 modes=00 keys=[] sounds=[" +
                                 c.mark + "] volumes=[]");
        // The title is saved even when no such sound exists, and so is the empty one.
        EXPECT_EQ(config(), settings_text(false, "fn", c.title, 1.0f));
        EXPECT_EQ(output(), c.output);
        EXPECT_THAT(test::audio_log(), IsEmpty());
        forget_config();
    }
}

TEST_F(DelegateTest, SoundIsPreviewedEvenWhenAlreadySelected) {
    // The first round changes the sound from Pop to Glass; the later two choose what is already
    // selected.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // No virtual time passes: the previous preview is still playing and is restarted.
        Delegate::choose_sound(nullptr, nullptr, item("Glass").get().ptr);
        EXPECT_THAT(output(), ElementsAre("sim: play Glass 1"));
        EXPECT_EQ(config(), settings_text(false, "fn", "Glass", 1.0f));
        forget_config();
    }
}

TEST_F(DelegateTest, SoundPreviewUsesTheCurrentVolume) {
    // The fresh state names Pop but has no sound object, so this choice plays nothing. The output
    // is not drained in between, and the single line expected below proves that the only preview
    // came from choose_sound, at the volume set here.
    Delegate::choose_volume(nullptr, nullptr, item("Low").get().ptr);
    Delegate::choose_sound(nullptr, nullptr, item("Pop").get().ptr);
    EXPECT_THAT(output(), ElementsAre("sim: play Pop 0.3"));
}

// ---- Volume ----

struct VolumeCase {
    const char* title;
    float value;
    const char* play;
};

TEST_F(DelegateTest, VolumeTitleSetsItsVolumeAndPreviews) {
    const VolumeCase cases[] = {
        {"Low", 0.3f, "sim: play Glass 0.3"},
        {"Medium", 0.65f, "sim: play Glass 0.65"},
        {"Loud", 1.0f, "sim: play Glass 1"},
    };
    // Glass has an object to preview and "None" has not, so the same three volumes show that
    // setting, ticking and saving do not depend on whether anything can be heard.
    for (const char* sound : {"Glass", "None"}) {
        for (const VolumeCase& c : cases) {
            SCOPED_TRACE(std::string(sound) + " " + c.title);
            start("");
            // The sound has to be chosen first, since a fresh state has no object to play. Its own
            // preview and its saved file are then cleared away so that only the volume choice is
            // measured.
            Delegate::choose_sound(nullptr, nullptr, item(sound).get().ptr);
            output();
            forget_config();

            Delegate::choose_volume(nullptr, nullptr, item(c.title).get().ptr);

            APP.borrow([&](std::optional<AppState>& slot) {
                ASSERT_TRUE(slot);
                // The floats are compared exactly: the state must hold the same value as the
                // table, for instance 0.65f, with no rounding on the way.
                EXPECT_EQ(slot->volume, c.value);
                EXPECT_EQ(marks(slot->volume_menu.get()), c.title);
                EXPECT_EQ(marks(slot->sound_menu.get()), sound);
            });
            EXPECT_EQ(config(), settings_text(false, "fn", sound, c.value));
            // The string_view makes this a comparison of characters; two plain char pointers would
            // compare addresses.
            if (std::string_view(sound) == "None") {
                EXPECT_THAT(output(), IsEmpty());
            } else {
                EXPECT_THAT(output(), ElementsAre(c.play));
            }
        }
    }
}

TEST_F(DelegateTest, VolumeTitleMustMatchExactly) {
    const char* const titles[] = {"medium", "MEDIUM",  "Medium ", " Low", "0.65",
                                  "",       "Loudest", "Lo",      "None", "Volume"};
    // With Glass selected, a title accepted by mistake would be heard as a preview as well as seen
    // in the state.
    Delegate::choose_sound(nullptr, nullptr, item("Glass").get().ptr);
    output();
    forget_config();
    const std::string before = app_now();
    for (const char* title : titles) {
        SCOPED_TRACE(title);
        Delegate::choose_volume(nullptr, nullptr, item(title).get().ptr);
        EXPECT_EQ(app_now(), before);
        expect_untouched();
    }
}

// ---- Absent sender, empty slot ----

TEST_F(DelegateTest, ChoiceWithoutSenderDoesNothing) {
    // The start-mode handlers are left out because they work without a sender, as their own tests
    // show. These three take their choice from the sender's title, so with none there is nothing
    // to act on.
    const struct {
        const char* name;
        Handler handler;
    } cases[] = {{"hotkey", &Delegate::choose_hotkey},
                 {"sound", &Delegate::choose_sound},
                 {"volume", &Delegate::choose_volume}};
    const std::string before = app_now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto err = test::stderr_of([&] { c.handler(nullptr, nullptr, nullptr); });
        EXPECT_THAT(err, IsEmpty());
        EXPECT_EQ(app_now(), before);
        expect_untouched();
    }
}

TEST_F(DelegateTest, StateHandlersDoNothingWhileTheSlotIsEmpty) {
    // The fixture has already stored a state, so it is taken out again before any handler runs.
    test::empty_app();
    const struct {
        const char* name;
        Handler handler;
        const char* title;  // a title that would do something with a state
    } cases[] = {
        {"muted by default", &Delegate::toggle_muted_default, nullptr},
        {"live by default", &Delegate::toggle_live_default, nullptr},
        {"hotkey", &Delegate::choose_hotkey, "F14"},
        {"sound", &Delegate::choose_sound, "Glass"},
        {"volume", &Delegate::choose_volume, "Medium"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The item is held in a named reference because it must outlive the lambda that uses its
        // raw pointer. Rows without a title get an empty reference, which passes a null sender.
        const objc::Ref<appkit::MenuItem> sender =
            c.title ? item(c.title) : objc::Ref<appkit::MenuItem>();
        const auto err = test::stderr_of([&] { c.handler(nullptr, nullptr, sender.get().ptr); });
        EXPECT_THAT(err, IsEmpty());
        EXPECT_EQ(app_now(), "<empty>");
        // The start-mode handlers write the mute when there is a state; here even the CoreAudio
        // log has to stay empty.
        expect_untouched();
    }
}

// ---- About ----

using test::StandIns;

TEST(DelegateAboutText, IsTheAboutMessage) {
    EXPECT_EQ(ABOUT_TEXT, ABOUT);
    // The line breaks are the two characters backslash and n, for the dialog script.
    EXPECT_EQ(ABOUT_TEXT.find('\n'), std::string_view::npos);
    // The literal backslash and n must pass through dialog_script unchanged, as any further
    // escaping would show in this exact comparison.
    EXPECT_EQ(dialog_script("About Vornik", ABOUT_TEXT), ABOUT_SCRIPT);
}

TEST_F(DelegateTest, AboutShowsTheDialogWithOrWithoutState) {
    // The complete argument list, the program's name included, so an extra or missing argument
    // fails the test.
    const std::vector<std::string> want = {"osascript", "-e", std::string(ABOUT_SCRIPT)};
    StandIns stand_ins({"osascript", "open"});
    // The order of the two rounds matters: the second empties APP and nothing puts the state back.
    for (bool with_state : {true, false}) {
        SCOPED_TRACE(with_state ? "state in APP" : "APP empty");
        if (!with_state) test::empty_app();
        const std::string before = app_now();
        const objc::Ref<appkit::MenuItem> sender = item("About Vornik");

        const auto err = test::stderr_of([&] {
            // Called once without a sender and once with one, because the dialog must not depend
            // on who asked for it.
            Delegate::show_about(nullptr, nullptr, nullptr);
            Delegate::show_about(nullptr, nullptr, sender.get().ptr);
        });

        EXPECT_THAT(err, IsEmpty());
        // Every choice starts a dialog of its own.
        EXPECT_THAT(stand_ins.launches(2), ElementsAre(want, want));
        EXPECT_EQ(app_now(), before);
        expect_untouched();
    }
}

TEST_F(DelegateTest, AboutWithoutScriptRunnerIsSilent) {
    StandIns stand_ins({"open"});
    const auto err = test::stderr_of([] { Delegate::show_about(nullptr, nullptr, nullptr); });
    EXPECT_THAT(err, IsEmpty());
    expect_untouched();
}

// ---- Quit ----

// What the simulator recorded up to the exit, on standard error after the program's own lines:
// its observations without the menu, the CoreAudio writes, and whether a file was written.
void report_at_exit() {
    std::string text;
    // The lines that describe the menu are skipped so that a change to the menu does not alter
    // every expected quit report.
    for (const std::string& line : sim::take_output()) {
        if (line.rfind("sim: item ", 0) == 0 || line.rfind("sim: submenu ", 0) == 0 ||
            line == "sim: separator" || line.rfind("sim: icon ", 0) == 0)
            continue;
        text += line + "\n";
    }
    // The writes are added after all the simulator's lines, so their place in the report says
    // nothing about when they happened.
    for (const std::string& line : audio_writes()) text += "audio: " + line + "\n";
    const char* home = getenv("HOME");
    const fs::path config = config_path();
    text += std::string("config: ") + (fs::exists(config) ? "written" : "none") + "\n";
    // The text goes straight to the descriptor, with no stream buffer that might be left unflushed
    // this late in the exit. A failed write ends with code 3, which the tests do not accept.
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) std::_Exit(3);
    // The child's temporary HOME: the fixture that made it is not destroyed on exit.
    if (home != nullptr && std::string_view(home).rfind("/tmp/vornik-home-", 0) == 0) {
        // The prefix check above keeps this from ever deleting a real home directory. The error
        // code form is used because an exception that leaves an exit handler would terminate the
        // process.
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
}

[[noreturn]] void quit_and_report() {
    // Registered before quitting, because a successful quit exits the process from inside the
    // call. If quit returns, _Exit skips the handlers, and the parent sees code 2 and no report.
    std::atexit(&report_at_exit);
    Delegate::quit(nullptr, nullptr, nullptr);
    diag("quit returned");
    std::_Exit(2);
}

struct QuitCase {
    const char* name;
    // The world script for the child, such as "device 42 mute=1" for a microphone that starts out
    // muted.
    const char* world;
    bool with_state;
    std::string report;
};

class DelegateQuitDeathTest : public DelegateTest,
                              public ::testing::WithParamInterface<QuitCase> {};

TEST_P(DelegateQuitDeathTest, UnmutesIgnoringFailureAndTerminates) {
    const QuitCase& c = GetParam();
    start(c.world);
    if (!c.with_state) test::empty_app();
    // The child's entire standard error has to equal the report, so one unexpected message is
    // enough to fail, as well as a wrong exit code.
    EXPECT_EXIT(quit_and_report(), ExitedWithCode(0), ::testing::Eq(c.report));
}

// The end of each report: no event tap, no timers left, and no virtual time spent. It is a
// std::string so that the literals below can be joined to it with +.
const std::string QUIT_END = "sim: tap none\nsim: timers 0\nsim: time 0\n";

// "EmptySlot" expects the same report as "Muted", since unmuting on quit does not need a state.
// "NoDevice" has neither a device line nor a write. In "MuteRefused" the write returns -5 and the
// device stays at mute=1, yet the exit code is still 0.
INSTANTIATE_TEST_SUITE_P(
    Delegate, DelegateQuitDeathTest,
    ::testing::Values(
        QuitCase{"Muted", "device 42 mute=1", true,
                 "sim: terminate\nsim: device 42 default mute=0 vol0=- vol1=- vol2=-\n" + QUIT_END +
                     "audio: set 42 mute/inpt/0 = 0 -> 0\nconfig: none\n"},
        QuitCase{"EmptySlot", "device 42 mute=1", false,
                 "sim: terminate\nsim: device 42 default mute=0 vol0=- vol1=- vol2=-\n" + QUIT_END +
                     "audio: set 42 mute/inpt/0 = 0 -> 0\nconfig: none\n"},
        // Failures are not reported, and the application terminates all the same.
        QuitCase{"NoDevice", "remove 42", true, "sim: terminate\n" + QUIT_END + "config: none\n"},
        QuitCase{"MuteRefused", "device 42 mute=1 mute-refuses=-5", true,
                 "sim: terminate\nsim: device 42 default mute=1 vol0=- vol1=- vol2=-\n" + QUIT_END +
                     "audio: set 42 mute/inpt/0 = 0 -> -5\nconfig: none\n"}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

// As start-up arranges it: the instance is also the application's delegate, so terminate: runs
// its will-terminate moment. Quit has made the microphone live already and does not do it twice;
// the system's own terminate: (log-out) does it once.
[[noreturn]] void end_as_delegate(bool by_quit) {
    const objc::Ref<appkit::Object> delegate = make_delegate();
    // An AppKit application does not retain its delegate. The local reference keeps the object
    // alive until the process ends, since this function never returns.
    appkit::Application::shared().set_delegate(delegate.get());
    std::atexit(&report_at_exit);
    if (by_quit)
        Delegate::quit(nullptr, nullptr, nullptr);
    else
        sim::request_terminate();
    diag("terminate returned");
    std::_Exit(2);
}

TEST_F(DelegateTest, EveryWayOutUnmutesExactlyOnce) {
    // One report serves both ways out. It holds a single "audio:" line, so a second unmute from
    // the will-terminate method would fail the comparison.
    const std::string report =
        "sim: terminate\nsim: device 42 default mute=0 vol0=- vol1=- vol2=-\n" + QUIT_END +
        "audio: set 42 mute/inpt/0 = 0 -> 0\nconfig: none\n";
    start("device 42 mute=1");
    EXPECT_EXIT(end_as_delegate(true), ExitedWithCode(0), ::testing::Eq(report));
    start("device 42 mute=1");
    EXPECT_EXIT(end_as_delegate(false), ExitedWithCode(0), ::testing::Eq(report));
}

// Away from the main thread the application is not told to terminate: the empty output means there
// was no "sim: terminate" line. The microphone is still made live, and the call comes back to its
// caller.
TEST_F(DelegateTest, QuitOffTheMainThreadUnmutesAndReturns) {
    start("off-main-thread\ndevice 42 mute=1");
    const std::string before = app_now();
    const auto err = test::stderr_of([] { Delegate::quit(nullptr, nullptr, nullptr); });
    EXPECT_THAT(err, IsEmpty());
    EXPECT_THAT(audio_writes(), ElementsAre("set 42 mute/inpt/0 = 0 -> 0"));
    EXPECT_THAT(output(), IsEmpty());
    EXPECT_EQ(app_now(), before);
    EXPECT_EQ(config(), std::nullopt);
}

// ---- item_title ----

class ItemTitle : public test::SimTest {
  protected:
    // As a member, the pool is in place before the test body starts and drains when the fixture is
    // destroyed, so it covers whatever the body autoreleases.
    objc::AutoreleasePool pool;
};

TEST_F(ItemTitle, AbsentSenderHasNone) {
    // No sender gives nullopt, which differs from the empty string returned for an item whose
    // title is empty.
    EXPECT_EQ(item_title(appkit::Object{}), std::nullopt);
}

TEST_F(ItemTitle, IsTheTitleExactlyAsTheItemCarriesIt) {
    const std::string_view titles[] = {
        "Right Option",
        "Toggle \u00b7 muted by default",
        "",
        "  spaced  ",
        "mEdIuM",
        "quote \" and \\ backslash",
        "caf\u00e9 \u2014 \u65e5\u672c",
    };
    for (const std::string_view title : titles) {
        SCOPED_TRACE(std::string(title));
        // The result owns its characters, so it stays usable after the temporary item is released
        // at the end of this statement.
        const std::optional<std::string> got = item_title(item(title).get());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, title);
    }
    // Five letters, a space and six letters make 12, so no terminating null is counted.
    EXPECT_EQ(item_title(item("Right Option").get())->size(), 12u);
}

TEST_F(ItemTitle, OfTheItemsInTheMenu) {
    StatusMenu status = make_status_item();
    const objc::Ref<appkit::Object> delegate = make_delegate();
    build_menu(status, delegate.get());
    // Positions count from 0, so these checks depend on the menu's order: a row added above either
    // item moves it and the index has to follow.
    EXPECT_EQ(item_title(status.hotkey_menu->item_at_index(2)), "Right Option");
    EXPECT_EQ(item_title(status.live_default_item.get()), "Toggle \u00b7 live by default");
    EXPECT_EQ(item_title(status.menu->item_at_index(8)), "Quit Vornik");
}

// ---- The class ----

struct MethodCase {
    const char* selector;
    Handler implementation;
};

// The class test looks up each selector here and compares its implementation. A new action needs a
// row in this table and a higher method count in that test.
const MethodCase METHODS[] = {
    {"toggleMutedDefault:", &Delegate::toggle_muted_default},
    {"toggleLiveDefault:", &Delegate::toggle_live_default},
    {"chooseHotkey:", &Delegate::choose_hotkey},
    {"chooseSound:", &Delegate::choose_sound},
    {"chooseVolume:", &Delegate::choose_volume},
    {"retryPermission:", &Delegate::retry_permission},
    {"showAbout:", &Delegate::show_about},
    {"quit:", &Delegate::quit},
    {"applicationWillTerminate:", &Delegate::application_will_terminate},
};

using DelegateClass = DelegateTest;

TEST_F(DelegateClass, HasTheActionMethodsAndWillTerminateAndNothingElse) {
    const objc::Ref<appkit::Object> instance = make_delegate();
    ASSERT_TRUE(instance);
    // Looked up after make_delegate, because the class is registered only when a delegate is first
    // made.
    const Class cls = objc_getClass("VornikDelegate");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(object_getClass(instance.get().ptr), cls);
    EXPECT_EQ(class_getSuperclass(cls), objc::cls().NSObject);
    // The same size as NSObject means that an instance carries no data of its own; the handlers
    // keep everything in APP.
    EXPECT_EQ(class_getInstanceSize(cls), class_getInstanceSize(objc::cls().NSObject));

    for (const MethodCase& m : METHODS) {
        SCOPED_TRACE(m.selector);
        const Method method = class_getInstanceMethod(cls, sel_registerName(m.selector));
        ASSERT_NE(method, nullptr);
        // The encoding reads: returns void, then the receiver, the selector and one object
        // argument, matching the Handler type.
        EXPECT_STREQ(method_getTypeEncoding(method), "v@:@");
        // Both sides are cast to one plain function pointer type, because the runtime's type and
        // Handler cannot be compared directly.
        EXPECT_EQ(reinterpret_cast<void (*)()>(method_getImplementation(method)),
                  reinterpret_cast<void (*)()>(m.implementation));
    }

    unsigned int methods = 0;
    // The runtime allocates the list and the caller must free it; only the count is wanted here.
    free(class_copyMethodList(cls, &methods));
    EXPECT_EQ(methods, 9u);
    unsigned int ivars = 0;
    free(class_copyIvarList(cls, &ivars));
    EXPECT_EQ(ivars, 0u);
}

TEST_F(DelegateClass, EveryInstanceReceivesTheActions) {
    const objc::Ref<appkit::Object> first = make_delegate();
    const objc::Ref<appkit::Object> second = make_delegate();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get().ptr, second.get().ptr);
    EXPECT_EQ(object_getClass(first.get().ptr), object_getClass(second.get().ptr));
    // One owner each: the returned reference holds the only retain.
    EXPECT_EQ(sim::retain_count(first.get().ptr), 1);
    EXPECT_EQ(sim::retain_count(second.get().ptr), 1);

    // These go through the runtime's message dispatch, not a direct call. Each instance receives a
    // different action, and both changes appear in the one state in APP.
    objc::send<void(id)>(second.get().ptr, objc::sel().chooseVolume_, item("Medium").get().ptr);
    objc::send<void(id)>(first.get().ptr, objc::sel().chooseHotkey_, item("F14").get().ptr);
    EXPECT_EQ(app_now(),
              "hotkey=f14 key_down=0 sound=Pop object=no volume=0.65 live_default=0 muted=0 "
              "modes=00 keys=[F14] sounds=[] volumes=[Medium]");
}

// Runs in a fresh process (the death test re-runs the test binary), where the class has not
// been registered yet, so that the name can be taken first.
TEST(DelegateClassDeathTest, TakenNameStopsNamingTheClass) {
    // Code 1 and a single line that names the class are expected. Code 3 means the name was
    // already in use before the test took it, and code 2 means make_delegate wrongly came back.
    EXPECT_EXIT(
        {
            const Class taken = objc_allocateClassPair(objc::cls().NSObject, "VornikDelegate", 0);
            if (taken == nullptr) {
                diag("the class existed before the test");
                std::_Exit(3);
            }
            objc_registerClassPair(taken);
            (void)make_delegate();
            diag("make_delegate returned");
            std::_Exit(2);
        },
        ExitedWithCode(1), ::testing::MatchesRegex("[^\n]*VornikDelegate[^\n]*\n"));
}

}  // namespace
}  // namespace vornik
