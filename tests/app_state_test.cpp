/*
 * Runs AppState's operations against a scripted platform and compares everything they may touch:
 * the record, the menu ticks, the observed icon changes and sounds, the audio property writes, the
 * error output and the configuration file. A typical test sets up a world, builds a state,
 * performs one operation and then reads the logs. Reading output() or audio_log() also empties it,
 * so the order of reads decides which step a line is credited to. Larger groups are tables of
 * cases run through one test body. The last tests cover the shared APP slot and its rule against
 * nested access.
 */
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "app_state.h"
#include "support.h"

namespace vornik {
namespace {

using test::audio_log;
using test::make_state;
using test::stderr_of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The one line expected on standard error when the microphone could not be switched. The code is
// either the status the device returned or a negative number for a failure before any write: the
// cases below expect -1 without a default device and -3 when no channel takes the volume.
std::string mute_failed(int32_t code) {
    return "[mute] failed (OSStatus " + std::to_string(code) +
           ") \xE2\x80\x94 is an input device present?";
}

// Titles of the ticked items, in menu order. Every item must be plainly on or off.
std::vector<std::string> ticked(appkit::Menu menu) {
    std::vector<std::string> titles;
    for (long i = 0; i < menu.number_of_items(); ++i) {
        const appkit::MenuItem item = menu.item_at_index(i);
        const long state = item.state();
        // AppKit also has a mixed state, -1. Without this check such an item would simply be
        // missing from the list and pass for one that is off.
        EXPECT_TRUE(state == 0 || state == 1) << item.title().utf8() << " has state " << state;
        if (state == 1) titles.push_back(item.title().utf8());
    }
    return titles;
}

// Prepares a menu directly, without going through the code under test. Items not named keep their
// state, and when two items share a title both are set.
void tick(appkit::Menu menu, const std::vector<std::string>& titles, long state) {
    for (long i = 0; i < menu.number_of_items(); ++i) {
        const appkit::MenuItem item = menu.item_at_index(i);
        for (const auto& t : titles)
            if (item.title().utf8() == t) item.set_state(state);
    }
}

// Only the property writes, which is what the microphone was told.
std::vector<std::string> audio_writes() {
    // A line such as "set 42 mute/inpt/0 = 1 -> 0" reads: device 42, property mute, input scope,
    // element 0, value 1 written, status 0 returned. Property reads are dropped from the result,
    // but they are gone from the log as well afterwards.
    std::vector<std::string> writes;
    for (auto& line : audio_log())
        if (line.rfind("set ", 0) == 0) writes.push_back(line);
    return writes;
}

// Looks at the device itself, past anything the state believes. Device 42 is the one written to by
// the cases that name no other default; `at` throws if the script has no such device.
std::optional<UInt32> device_mute(AudioObjectID device = 42) {
    return sim::scripted()->audio().devices.at(device).mute;
}

// The shared named instance the platform hands out, to watch its reference count.
id system_sound(const char* name) {
    return appkit::Sound::named(appkit::String::with_utf8(name)).ptr;
}

// Comparing bits instead of values lets a NaN equal itself and keeps -0 apart from 0. The ==
// operator does neither.
uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// No save can produce this text, because a saved file consists of key=value lines. Finding it
// unchanged therefore proves that nothing was written.
const char* const SENTINEL = "left alone\n";

class AppStateTest : public test::StateTest {
  protected:
    // The configuration file's bytes; nothing when there is no file.
    std::optional<std::string> file() const {
        // Binary mode keeps the line feeds as they are on disk. A missing file gives nothing and
        // an empty one gives an empty string, so the two cannot be confused in a comparison.
        std::ifstream in(home.config(), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A file that only an operation that saves would replace.
    void plant_file() const {
        // An ofstream does not create folders, so the folder comes first. The stream is a
        // temporary that closes at the end of its statement, so the text is in the file before the
        // operation under test starts.
        std::filesystem::create_directories(home.config().parent_path());
        std::ofstream(home.config(), std::ios::binary) << SENTINEL;
    }
    // A state in the current world, with the observations of building it dropped.
    static AppState fresh(float volume = 1.0f, const Hotkey& hotkey = HOTKEYS[0],
                          bool live_default = false) {
        // The two calls after this are made only to empty the logs. Without them, lines from the
        // set-up would appear in the first expectation of the test.
        AppState state = make_state(volume, hotkey, live_default);
        output();
        audio_log();
        return state;
    }
};

// ---- The fixed lists ----

TEST(AppStateLists, SoundsInMenuOrderWithSilenceLast) {
    EXPECT_THAT(SOUNDS, ElementsAre("Pop", "Tink", "Funk", "Glass", "Ping", "Purr", "Submarine",
                                    "Bottle", "Hero", "Blow", "None"));
}

// The comparison is made on bits, so even the neighbouring float of 0.3, which prints almost
// alike, would fail.
TEST(AppStateLists, VolumesAreTheNearestFloats) {
    ASSERT_EQ(VOLUMES.size(), 3u);
    EXPECT_EQ(VOLUMES[0].name, "Low");
    EXPECT_EQ(VOLUMES[1].name, "Medium");
    EXPECT_EQ(VOLUMES[2].name, "Loud");
    // The floats nearest to 0.3 and 0.65, and 1 exactly.
    EXPECT_EQ(bits(VOLUMES[0].value), 0x3E99999Au);
    EXPECT_EQ(bits(VOLUMES[1].value), 0x3F266666u);
    EXPECT_EQ(bits(VOLUMES[2].value), 0x3F800000u);
}

// ---- Nearest named volume ----

struct NearestCase {
    float volume;
    std::string_view name;
};

// The borders lie halfway between rows: 0.475 between 0.3 and 0.65, and 0.825 between 0.65 and 1.
// So 0.476 is 0.176 from Low but 0.174 from Medium. An infinite volume is infinitely far from
// every row, and a NaN distance compares as false; a search that changes its pick only for a
// strictly smaller distance stays at the first row in both cases.
TEST(NearestVolume, PicksTheClosestRowAndKeepsTheEarlierOnTies) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const NearestCase cases[] = {
        {0.0f, "Low"},      {-0.0f, "Low"},   {0.3f, "Low"},     {0.475f, "Low"},
        {0.476f, "Medium"}, {0.5f, "Medium"}, {0.65f, "Medium"}, {0.825f, "Medium"},
        {0.826f, "Loud"},   {1.0f, "Loud"},   {2.0f, "Loud"},    {-1.0f, "Low"},
        {nan, "Low"},       {-nan, "Low"},    {inf, "Low"},      {-inf, "Low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        EXPECT_EQ(nearest_volume(c.volume).name, c.name);
    }
}

// On paper 0.825 is 0.175 away from both 0.65 and 1, but floats are rounded, so the two computed
// distances could differ in the last bit. The equality is therefore checked with the same float
// arithmetic.
TEST(NearestVolume, TheTieExamplesAreExactTies) {
    // Otherwise the tie cases above would prove nothing about ties.
    EXPECT_EQ(std::fabs(VOLUMES[0].value - 0.475f), std::fabs(VOLUMES[1].value - 0.475f));
    EXPECT_EQ(std::fabs(VOLUMES[1].value - 0.825f), std::fabs(VOLUMES[2].value - 0.825f));
}

// ---- check_only ----

enum class Which { Sound, Volume, Custom };

// One call of check_only: the menu it works on, the ticks set beforehand, the text passed and the
// titles that must be ticked afterwards. An empty `ticked` means that the old mark goes and no new
// one appears.
struct CheckCase {
    const char* name;
    Which menu;
    std::vector<std::string> before;  // items set to `before_state` first
    // 1 is on, 0 is off and -1 is AppKit's mixed state.
    long before_state;
    // A std::string, not a C string, because one case passes "Glass" followed by a NUL as six
    // bytes; a C string would end before the NUL and match the title.
    std::string text;
    std::vector<std::string> ticked;
};
// GoogleTest finds this overload by the argument's type and prints the case by name instead of
// dumping its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

// Titles that differ only in ways an inexact comparison would blur.
const char* const CUSTOM_TITLES[] = {
    "Toggle \xC2\xB7 muted by default",
    "Toggle \xC2\xB7 live by default",
    "Toggle . live by default",
    "Caf\xC3\xA9",  // precomposed e-acute
    "Twice",
    "Twice",
};

class CheckOnly : public test::StateTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckOnly, TicksExactlyTheItemsWithThatTitle) {
    const CheckCase& c = GetParam();
    // Built for all cases, although those on the custom menu use nothing of it.
    AppState state = make_state();
    auto custom = objc::Ref<appkit::Menu>::adopt(appkit::Menu::make());
    for (const char* title : CUSTOM_TITLES) {
        auto item = objc::Ref<appkit::MenuItem>::adopt(appkit::MenuItem::make(
            appkit::String::with_utf8(title), nullptr, appkit::String::with_utf8("")));
        custom->add_item(item.get());
    }
    // The chosen menu is a plain handle. `state` and `custom` own the menus and live to the end of
    // the test.
    const appkit::Menu menu = c.menu == Which::Sound    ? state.sound_menu.get()
                              : c.menu == Which::Volume ? state.volume_menu.get()
                                                        : custom.get();
    tick(menu, c.before, c.before_state);

    check_only(menu, c.text);

    // ticked also checks that each item is plainly on or off, so a mixed state that was left
    // behind fails here even when the list of titles is right.
    EXPECT_THAT(ticked(menu), ElementsAreArray(c.ticked));
}

// The empty first argument leaves the suite without a prefix, and the lambda names each test after
// its case, so names must be unique and limited to letters, digits and underscores. The texts are
// near misses of real titles. In NoNormalisation, for example, "e" followed by the combining
// accent CC 81 looks like the precomposed C3 A9 in the menu, but the bytes differ and nothing may
// be ticked.
INSTANTIATE_TEST_SUITE_P(
    , CheckOnly,
    ::testing::Values(
        CheckCase{"MovesTheMark", Which::Sound, {"Pop"}, 1, "Glass", {"Glass"}},
        CheckCase{"OtherCase", Which::Sound, {"Pop"}, 1, "glass", {}},
        CheckCase{"TrailingSpace", Which::Sound, {"Glass"}, 1, "Glass ", {}},
        CheckCase{"LeadingSpace", Which::Sound, {"Glass"}, 1, " Glass", {}},
        CheckCase{"EmptyText", Which::Sound, {"None"}, 1, "", {}},
        CheckCase{"TrailingNul", Which::Sound, {}, 0, std::string("Glass\0", 6), {}},
        CheckCase{"SameTitleAgain", Which::Sound, {"Hero"}, 1, "Hero", {"Hero"}},
        CheckCase{"VolumeName", Which::Volume, {"Loud"}, 1, "Medium", {"Medium"}},
        CheckCase{"VolumeValueIsNoTitle", Which::Volume, {"Medium"}, 1, "0.65", {}},
        CheckCase{"MiddleDot",
                  Which::Custom,
                  {},
                  0,
                  "Toggle \xC2\xB7 live by default",
                  {"Toggle \xC2\xB7 live by default"}},
        CheckCase{"MiddleDotSingleByte", Which::Custom, {}, 0, "Toggle \xB7 live by default", {}},
        CheckCase{"AsciiDotIsItsOwnTitle",
                  Which::Custom,
                  {},
                  0,
                  "Toggle . live by default",
                  {"Toggle . live by default"}},
        CheckCase{"NoNormalisation", Which::Custom, {}, 0, "Cafe\xCC\x81", {}},
        CheckCase{"EveryMatchingItem", Which::Custom, {}, 0, "Twice", {"Twice", "Twice"}},
        // A mixed state is not left behind either: every item ends plainly on or off.
        CheckCase{"MixedStatesCleared",
                  Which::Custom,
                  {"Toggle . live by default", "Twice"},
                  -1,
                  "Caf\xC3\xA9",
                  {"Caf\xC3\xA9"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- toggle ----

struct ToggleCase {
    const char* name;
    // The script for the simulated platform, with its devices, their switches and volumes, and the
    // default input.
    const char* world;
    const char* sound;
    bool muted_before;
    bool muted_after;
    // Listed in the order they must happen: the icon changes first, then the sound plays.
    std::vector<std::string> observations;
    std::vector<std::string> errors;
    std::vector<std::string> writes;
};
void PrintTo(const ToggleCase& c, std::ostream* os) {
    *os << c.name;
}

class AppStateToggle : public AppStateTest, public ::testing::WithParamInterface<ToggleCase> {};

TEST_P(AppStateToggle, ChangesMicrophoneIconAndSound) {
    const ToggleCase& c = GetParam();
    world(c.world);
    plant_file();
    AppState state = fresh();
    // Not persisted, so the planted file is still untouched when the toggle starts.
    state.set_sound(c.sound, false);
    // Sets only what the state believes. The device has its own value from the script, which is
    // why the Unmutes case also starts device 42 with mute=1.
    state.muted = c.muted_before;

    // Standard error is captured around the toggle alone, so messages from the set-up cannot mix
    // in.
    const auto errors = stderr_of([&] { state.toggle(); });

    EXPECT_EQ(state.muted, c.muted_after);
    EXPECT_THAT(output(), ElementsAreArray(c.observations));
    EXPECT_THAT(errors, ElementsAreArray(c.errors));
    EXPECT_THAT(audio_writes(), ElementsAreArray(c.writes));
    // The mute state itself is never saved.
    EXPECT_EQ(file(), SENTINEL);
}

// A success flips the record, shows the other icon and plays the sound. A failure leaves the
// record as it was, shows the icon for that old state again, prints one line and plays nothing. In
// ThroughVolumeFallback device 7 has no mute switch, so both of its channels are written with
// volume 0 instead. SwitchRefuses still logs a write, because the attempt reached the device,
// whereas NoDevice logs none.
INSTANTIATE_TEST_SUITE_P(
    , AppStateToggle,
    ::testing::Values(ToggleCase{"Mutes",
                                 "",
                                 "Pop",
                                 false,
                                 true,
                                 {"sim: image mic.slash.fill", "sim: play Pop 1"},
                                 {},
                                 {"set 42 mute/inpt/0 = 1 -> 0"}},
                      ToggleCase{"Unmutes",
                                 "device 42 mute=1",
                                 "Tink",
                                 true,
                                 false,
                                 {"sim: image mic.fill", "sim: play Tink 1"},
                                 {},
                                 {"set 42 mute/inpt/0 = 0 -> 0"}},
                      ToggleCase{"SilentWithNone",
                                 "",
                                 "None",
                                 false,
                                 true,
                                 {"sim: image mic.slash.fill"},
                                 {},
                                 {"set 42 mute/inpt/0 = 1 -> 0"}},
                      ToggleCase{"ThroughVolumeFallback",
                                 "device 7 vol1=0.6 vol2=0.6\ndefault 7",
                                 "Funk",
                                 false,
                                 true,
                                 {"sim: image mic.slash.fill", "sim: play Funk 1"},
                                 {},
                                 {"set 7 volm/inpt/1 = 0 -> 0", "set 7 volm/inpt/2 = 0 -> 0"}},
                      ToggleCase{"NoDevice",
                                 "default 0",
                                 "Pop",
                                 false,
                                 false,
                                 {"sim: image mic.fill"},
                                 {mute_failed(-1)},
                                 {}},
                      ToggleCase{"NoDeviceWhileMuted",
                                 "default 0",
                                 "Pop",
                                 true,
                                 true,
                                 {"sim: image mic.slash.fill"},
                                 {mute_failed(-1)},
                                 {}},
                      ToggleCase{"SwitchRefuses",
                                 "device 42 mute=0 mute-refuses=-10851",
                                 "Pop",
                                 false,
                                 false,
                                 {"sim: image mic.fill"},
                                 {mute_failed(-10851)},
                                 {"set 42 mute/inpt/0 = 1 -> -10851"}},
                      ToggleCase{"SwitchRefusesWithPositiveStatus",
                                 "device 42 mute=1 mute-refuses=1852797029",
                                 "Pop",
                                 true,
                                 true,
                                 {"sim: image mic.slash.fill"},
                                 {mute_failed(1852797029)},
                                 {"set 42 mute/inpt/0 = 0 -> 1852797029"}},
                      ToggleCase{"NoChannelTakesTheVolume",
                                 "device 7 vol0=1\ndefault 7",
                                 "Pop",
                                 false,
                                 false,
                                 {"sim: image mic.fill"},
                                 {mute_failed(-3)},
                                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sound that is still playing does not start again on a plain play request, so the second play
// line shows that the toggle restarts it.
TEST_F(AppStateTest, SecondToggleRestartsTheSoundStillPlaying) {
    AppState state = fresh();
    state.set_sound("Glass", false);
    state.toggle();
    state.toggle();  // no time has passed: the first sound is still playing
    EXPECT_THAT(output(), ElementsAre("sim: image mic.slash.fill", "sim: play Glass 1",
                                      "sim: image mic.fill", "sim: play Glass 1"));
    EXPECT_EQ(device_mute(), 0u);
}

TEST_F(AppStateTest, BeliefIsNotReadBackFromTheDevice) {
    AppState state = fresh();
    state.toggle();
    ASSERT_TRUE(state.muted);
    // Someone else unmutes; the next toggle goes to the opposite of what we believe.
    sim::scripted()->audio().devices.at(42).mute = 0;
    // The record says muted, so this toggle must unmute. Had it asked the device, which already
    // reads 0, it would have muted instead, and both checks below would fail.
    state.toggle();
    EXPECT_FALSE(state.muted);
    EXPECT_EQ(device_mute(), 0u);
}

// ---- set_mode ----

struct ModeCase {
    const char* name;
    const char* world;
    // The mode and the belief before the call are set apart from each other, so a case can start
    // in a combination such as live by default while muted.
    bool live_before;
    bool muted_before;
    // The arguments of the call: the mode to select and whether to save it.
    bool live;
    bool persist;
    // What the record must say about the microphone afterwards. It differs from the mode asked for
    // when the device does not obey.
    bool muted_after;
    std::vector<std::string> observations;
    std::vector<std::string> errors;
    std::vector<std::string> writes;
    std::optional<std::string> file;  // nothing: left alone
};
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class AppStateSetMode : public AppStateTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AppStateSetMode, AppliesAtOnceAndRecordsTheMode) {
    const ModeCase& c = GetParam();
    world(c.world);
    plant_file();
    // The first hotkey and volume 1 are where the hotkey=fn and volume=1 lines of the expected
    // files come from.
    AppState state = fresh(1.0f, HOTKEYS[0], c.live_before);
    state.muted = c.muted_before;

    const auto errors = stderr_of([&] { state.set_mode(c.live, c.persist); });

    EXPECT_EQ(state.live_default, c.live);
    EXPECT_EQ(state.muted, c.muted_after);
    // Exactly one of the two items is ticked, and it follows the mode asked for even when the
    // microphone could not be switched.
    EXPECT_EQ(state.muted_default_item->state(), c.live ? 0 : 1);
    EXPECT_EQ(state.live_default_item->state(), c.live ? 1 : 0);
    // No sound: only the icon.
    EXPECT_THAT(output(), ElementsAreArray(c.observations));
    EXPECT_THAT(errors, ElementsAreArray(c.errors));
    EXPECT_THAT(audio_writes(), ElementsAreArray(c.writes));
    // A case without an expected file must leave the planted text in place, byte for byte.
    EXPECT_EQ(file(), c.file.value_or(SENTINEL));
}

// Before settings are applied the record names "Pop" (and holds no sound).
const char* const MUTED_FILE = "mode=muted_default\nhotkey=fn\nsound=Pop\nvolume=1\n";
const char* const LIVE_FILE = "mode=live_default\nhotkey=fn\nsound=Pop\nvolume=1\n";

// The choice and its effect are judged separately. In NoDevice the muted mode is selected and
// saved, yet the record stays live and the icon shows the live microphone.
// AlreadySelectedIsSentAgain starts with the mode and belief already as requested and still
// expects a write, so selecting the current mode must not be skipped as a no-op.
INSTANTIATE_TEST_SUITE_P(, AppStateSetMode,
                         ::testing::Values(ModeCase{"MutedByDefaultWhileLive",
                                                    "",
                                                    true,
                                                    false,
                                                    false,
                                                    true,
                                                    true,
                                                    {"sim: image mic.slash.fill"},
                                                    {},
                                                    {"set 42 mute/inpt/0 = 1 -> 0"},
                                                    MUTED_FILE},
                                           ModeCase{"LiveByDefaultWhileMuted",
                                                    "device 42 mute=1",
                                                    false,
                                                    true,
                                                    true,
                                                    true,
                                                    false,
                                                    {"sim: image mic.fill"},
                                                    {},
                                                    {"set 42 mute/inpt/0 = 0 -> 0"},
                                                    LIVE_FILE},
                                           ModeCase{"NoDevice",
                                                    "default 0",
                                                    true,
                                                    false,
                                                    false,
                                                    true,
                                                    false,
                                                    {"sim: image mic.fill"},
                                                    {mute_failed(-1)},
                                                    {},
                                                    MUTED_FILE},
                                           ModeCase{"NoDeviceWhileMuted",
                                                    "default 0",
                                                    false,
                                                    true,
                                                    true,
                                                    true,
                                                    true,
                                                    {"sim: image mic.slash.fill"},
                                                    {mute_failed(-1)},
                                                    {},
                                                    LIVE_FILE},
                                           ModeCase{"AlreadySelectedIsSentAgain",
                                                    "device 42 mute=1",
                                                    false,
                                                    true,
                                                    false,
                                                    true,
                                                    true,
                                                    {"sim: image mic.slash.fill"},
                                                    {},
                                                    {"set 42 mute/inpt/0 = 1 -> 0"},
                                                    MUTED_FILE},
                                           ModeCase{"NotPersisted",
                                                    "",
                                                    false,
                                                    false,
                                                    true,
                                                    false,
                                                    false,
                                                    {"sim: image mic.fill"},
                                                    {},
                                                    {"set 42 mute/inpt/0 = 0 -> 0"},
                                                    std::nullopt},
                                           ModeCase{"RefusedAndNotPersisted",
                                                    "device 42 mute=0 mute-refuses=-50",
                                                    true,
                                                    false,
                                                    false,
                                                    false,
                                                    false,
                                                    {"sim: image mic.fill"},
                                                    {mute_failed(-50)},
                                                    {"set 42 mute/inpt/0 = 1 -> -50"},
                                                    std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The name is the same default that Settings uses, but no sound object goes with it. Until
// set_sound or apply_settings runs, the record names a sound it does not hold.
TEST_F(AppStateTest, InitialRecordNamesPopWithoutASound) {
    AppState state;
    EXPECT_EQ(state.sound_name, "Pop");
    EXPECT_FALSE(state.sound);
    EXPECT_FALSE(state.key_down);
    EXPECT_FALSE(state.muted);
}

// ---- set_sound ----

struct SoundCase {
    const char* name;
    const char* world;
    // A std::string because one case has a NUL inside the name.
    std::string sound;
    bool persist;
    // The volume the state is built with. It must show up both in the play line and in the saved
    // file.
    float volume;
    std::vector<std::string> ticked;
    std::vector<std::string> preview;  // what play_sound does afterwards
    std::optional<std::string> file;   // nothing: left alone
};
void PrintTo(const SoundCase& c, std::ostream* os) {
    *os << c.name;
}

class AppStateSetSound : public AppStateTest, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(AppStateSetSound, SelectsTicksAndSaves) {
    const SoundCase& c = GetParam();
    world(c.world);
    plant_file();
    AppState state = fresh(c.volume);
    state.set_sound("Pop", false);  // a sound to be replaced

    state.set_sound(c.sound, c.persist);

    // The name is kept exactly as given, whether or not the platform knows such a sound.
    EXPECT_EQ(state.sound_name, c.sound);
    EXPECT_THAT(ticked(state.sound_menu.get()), ElementsAreArray(c.ticked));
    EXPECT_THAT(output(), IsEmpty()) << "selecting plays nothing";
    EXPECT_EQ(file(), c.file.value_or(SENTINEL));
    // Nothing observable tells whether the right sound was picked until it is played, so the test
    // plays it once after the silent selection has been checked.
    state.play_sound();
    EXPECT_THAT(output(), ElementsAreArray(c.preview));
    // Ties the record to what was heard: a sound object is held exactly when the case expects a
    // play line. "Pop" was selected before, so an object kept by mistake would show here.
    EXPECT_EQ(static_cast<bool>(state.sound), !c.preview.empty());
}

// Tick, sound and file each follow a rule of their own. A tick needs a menu item of that title, a
// sound needs the platform to know the name, and the file gets the name in either case. Sosumi is
// not in the menu but plays and is saved; Basso is neither listed nor present and is still saved.
// In the last case "Pop", a NUL and "Tink" make eight bytes, which must not be taken for "Pop".
INSTANTIATE_TEST_SUITE_P(
    , AppStateSetSound,
    ::testing::Values(
        SoundCase{"MenuSound",
                  "",
                  "Glass",
                  true,
                  0.3f,
                  {"Glass"},
                  {"sim: play Glass 0.3"},
                  "mode=muted_default\nhotkey=fn\nsound=Glass\nvolume=0.3\n"},
        SoundCase{
            "NotPersisted", "", "Ping", false, 1.0f, {"Ping"}, {"sim: play Ping 1"}, std::nullopt},
        // Silence is not looked up, even where the platform has a sound of that name.
        SoundCase{"None",
                  "sounds None Pop",
                  "None",
                  true,
                  1.0f,
                  {"None"},
                  {},
                  "mode=muted_default\nhotkey=fn\nsound=None\nvolume=1\n"},
        SoundCase{"LowerCaseNoneIsAName",
                  "sounds none Pop",
                  "none",
                  false,
                  0.65f,
                  {},
                  {"sim: play none 0.65"},
                  std::nullopt},
        SoundCase{"UnlistedButOnThePlatform",
                  "sounds Pop Sosumi",
                  "Sosumi",
                  true,
                  1.0f,
                  {},
                  {"sim: play Sosumi 1"},
                  "mode=muted_default\nhotkey=fn\nsound=Sosumi\nvolume=1\n"},
        SoundCase{"UnlistedAndMissing",
                  "sounds Pop",
                  "Basso",
                  true,
                  1.0f,
                  {},
                  {},
                  "mode=muted_default\nhotkey=fn\nsound=Basso\nvolume=1\n"},
        SoundCase{"EmbeddedNulNamesNoSound",
                  "",
                  std::string("Pop\0Tink", 8),
                  false,
                  1.0f,
                  {},
                  {},
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppStateTest, SoundIsHeldStronglyAndReleasedWhenReplaced) {
    AppState state = fresh();
    const id tink = system_sound("Tink");
    const id funk = system_sound("Funk");
    ASSERT_NE(tink, nullptr);
    ASSERT_NE(funk, nullptr);
    // The counts are taken as a base instead of assumed, since the platform holds references of
    // its own to these shared sounds. Only the differences from here on belong to the state.
    const long tink_base = sim::retain_count(tink);
    const long funk_base = sim::retain_count(funk);

    state.set_sound("Tink", false);
    EXPECT_EQ(state.sound.get().ptr, tink);
    EXPECT_EQ(sim::retain_count(tink), tink_base + 1);
    // Selecting the sound already held must take the new reference and give up the old one; a leak
    // would show as base + 2.
    state.set_sound("Tink", false);
    EXPECT_EQ(sim::retain_count(tink), tink_base + 1) << "reselecting keeps one reference";
    state.set_sound("Funk", false);
    EXPECT_EQ(sim::retain_count(tink), tink_base);
    EXPECT_EQ(sim::retain_count(funk), funk_base + 1);
    // Silence has no sound object, so the old reference must go although nothing replaces it.
    state.set_sound("None", false);
    EXPECT_EQ(sim::retain_count(funk), funk_base);
    // Gives the record something to release again. The next line moves it into a temporary scope,
    // and its destructor runs at the closing brace; the count returns to the base only if the
    // moved-from state holds nothing either.
    state.set_sound("Funk", false);
    { AppState dropped = std::move(state); }
    EXPECT_EQ(sim::retain_count(funk), funk_base) << "dropping the record releases its sound";
}

// ---- set_volume ----

struct VolumeCase {
    const char* name;
    const char* sound;
    // The volume in force while the sound is selected, so the sound object starts out with it and
    // has to be changed afterwards.
    float before;
    float value;
    // The title is passed along with the value, and it is the item expected to be ticked.
    const char* title;
    std::vector<std::string> preview;
    std::string file;
};
void PrintTo(const VolumeCase& c, std::ostream* os) {
    *os << c.name;
}

class AppStateSetVolume : public AppStateTest, public ::testing::WithParamInterface<VolumeCase> {};

// No file is planted here, so the expected text also shows that the save creates the file when
// there is none.
TEST_P(AppStateSetVolume, SoundFollowsAndPreviews) {
    const VolumeCase& c = GetParam();
    AppState state = fresh(c.before);
    state.set_sound(c.sound, false);
    // Set by hand so that the checks below would notice if a change of volume altered the mute
    // state.
    state.muted = true;

    state.set_volume(c.value, c.title);

    EXPECT_EQ(bits(state.volume), bits(c.value));
    EXPECT_THAT(ticked(state.volume_menu.get()), ElementsAre(c.title));
    EXPECT_THAT(output(), ElementsAreArray(c.preview));
    EXPECT_EQ(file(), c.file);
    EXPECT_TRUE(state.muted);
    // Must be read before the toggle below, which writes to the device itself.
    EXPECT_THAT(audio_writes(), IsEmpty());
    // Later toggles play at the chosen volume as well.
    state.toggle();
    // The state was believed muted, so the toggle unmutes and shows the live icon.
    std::vector<std::string> after = output();
    // With "None" there is no preview line to compare with, so the lines of the toggle are read
    // but not checked.
    if (!c.preview.empty()) {
        EXPECT_THAT(after, ElementsAre("sim: image mic.fill", c.preview[0]));
    }
}

// LoudFromLoaded starts at 0.5, a volume that no menu row offers but that a configuration file can
// contain. Each expected file holds the shortest text for the float, so 1.0f is written as "1".
INSTANTIATE_TEST_SUITE_P(
    , AppStateSetVolume,
    ::testing::Values(VolumeCase{"Low",
                                 "Pop",
                                 1.0f,
                                 0.3f,
                                 "Low",
                                 {"sim: play Pop 0.3"},
                                 "mode=muted_default\nhotkey=fn\nsound=Pop\nvolume=0.3\n"},
                      VolumeCase{"MediumFromLow",
                                 "Bottle",
                                 0.3f,
                                 0.65f,
                                 "Medium",
                                 {"sim: play Bottle 0.65"},
                                 "mode=muted_default\nhotkey=fn\nsound=Bottle\nvolume=0.65\n"},
                      VolumeCase{"LoudFromLoaded",
                                 "Hero",
                                 0.5f,
                                 1.0f,
                                 "Loud",
                                 {"sim: play Hero 1"},
                                 "mode=muted_default\nhotkey=fn\nsound=Hero\nvolume=1\n"},
                      VolumeCase{"SilentWithNone",
                                 "None",
                                 1.0f,
                                 0.3f,
                                 "Low",
                                 {},
                                 "mode=muted_default\nhotkey=fn\nsound=None\nvolume=0.3\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- set_hotkey ----

struct HotkeyCase {
    // An index into HOTKEYS. The ids written out in the expected files thereby also pin the order
    // of that table.
    size_t row;
    const char* file;
};

// One state passes through all the rows, so a tick left over from the previous row would be seen.
// Row 0 is in force at the start and comes last in the list, which makes every step, the one back
// to fn included, a real change.
TEST_F(AppStateTest, SetHotkeyClearsTheLatchTicksAndSaves) {
    const HotkeyCase cases[] = {
        {1, "mode=live_default\nhotkey=right_command\nsound=Purr\nvolume=0.65\n"},
        {2, "mode=live_default\nhotkey=right_option\nsound=Purr\nvolume=0.65\n"},
        {3, "mode=live_default\nhotkey=right_control\nsound=Purr\nvolume=0.65\n"},
        {4, "mode=live_default\nhotkey=f13\nsound=Purr\nvolume=0.65\n"},
        {5, "mode=live_default\nhotkey=f14\nsound=Purr\nvolume=0.65\n"},
        {6, "mode=live_default\nhotkey=f15\nsound=Purr\nvolume=0.65\n"},
        {0, "mode=live_default\nhotkey=fn\nsound=Purr\nvolume=0.65\n"},
    };
    AppState state = fresh(0.65f, HOTKEYS[0], true);
    state.set_sound("Purr", false);
    state.muted = true;
    for (const auto& c : cases) {
        const Hotkey& row = HOTKEYS[c.row];
        SCOPED_TRACE(row.id);
        // Set again in each round because the previous set_hotkey cleared it. Set just once, it
        // would prove the clearing for the first row alone.
        state.key_down = true;
        // Empties the log so that the check below covers this round only.
        audio_log();

        const auto errors = stderr_of([&] { state.set_hotkey(row); });

        EXPECT_EQ(state.hotkey.id, row.id);
        EXPECT_EQ(state.hotkey.kind, row.kind);
        EXPECT_FALSE(state.key_down);
        EXPECT_THAT(ticked(state.hotkey_menu.get()), ElementsAre(std::string(row.label)));
        EXPECT_EQ(file(), c.file);
        // Microphone, icon and sound are untouched.
        EXPECT_TRUE(state.muted);
        // The whole audio log must be empty, not just the writes, so changing the key may not even
        // read a device property.
        EXPECT_THAT(output(), IsEmpty());
        EXPECT_THAT(audio_log(), IsEmpty());
        EXPECT_THAT(errors, IsEmpty());
    }
}

// ---- apply_settings ----

TEST_F(AppStateTest, ApplySettingsPutsTheLoadedChoicesInForce) {
    plant_file();
    // The volume is not an argument of apply_settings. It is taken from the record, which is why
    // run() stores the loaded value there before the call.
    AppState state = fresh(0.5f, HOTKEYS[0], false);
    state.key_down = true;

    const auto errors = stderr_of([&] { state.apply_settings("Glass", HOTKEYS[1], false); });

    EXPECT_THAT(errors, IsEmpty());
    // 0.5 is 0.15 away from Medium and 0.2 away from Low.
    EXPECT_THAT(ticked(state.volume_menu.get()), ElementsAre("Medium"));
    EXPECT_THAT(ticked(state.sound_menu.get()), ElementsAre("Glass"));
    EXPECT_THAT(ticked(state.hotkey_menu.get()), ElementsAre("Right Command"));
    EXPECT_EQ(state.muted_default_item->state(), 1);
    EXPECT_EQ(state.live_default_item->state(), 0);
    EXPECT_EQ(state.hotkey.id, "right_command");
    EXPECT_FALSE(state.key_down);
    EXPECT_FALSE(state.live_default);
    EXPECT_TRUE(state.muted);
    // The icon shows the outcome and nothing plays.
    EXPECT_THAT(output(), ElementsAre("sim: image mic.slash.fill"));
    EXPECT_THAT(audio_writes(), ElementsAre("set 42 mute/inpt/0 = 1 -> 0"));
    // The tick is the nearest name, but the loaded value stays in force and in the file.
    EXPECT_EQ(state.volume, 0.5f);
    // All four lines carry the applied choices, including the new hotkey, so the planted text has
    // been replaced.
    EXPECT_EQ(file(), "mode=muted_default\nhotkey=right_command\nsound=Glass\nvolume=0.5\n");
    state.play_sound();
    EXPECT_THAT(output(), ElementsAre("sim: play Glass 0.5"));
}

TEST_F(AppStateTest, ApplySettingsLiveByDefault) {
    world("device 42 mute=1");
    // The record starts with other choices: the file must get the applied ones, so the save
    // comes after everything else.
    AppState state = fresh(1.0f, HOTKEYS[0], false);

    // Row 4 is F13. All three arguments differ from what the record holds, so a save made too
    // early would leave an old value in the file.
    state.apply_settings("None", HOTKEYS[4], true);

    EXPECT_TRUE(state.live_default);

    EXPECT_FALSE(state.muted);
    // The script started the device muted, so 0 here shows that the unmute really reached it.
    EXPECT_EQ(device_mute(), 0u);
    EXPECT_EQ(state.muted_default_item->state(), 0);
    EXPECT_EQ(state.live_default_item->state(), 1);
    EXPECT_THAT(ticked(state.sound_menu.get()), ElementsAre("None"));
    EXPECT_THAT(ticked(state.hotkey_menu.get()), ElementsAre("F13"));
    EXPECT_THAT(output(), ElementsAre("sim: image mic.fill"));
    EXPECT_EQ(file(), "mode=live_default\nhotkey=f13\nsound=None\nvolume=1\n");
}

// A start without an input device must go through to the end. The tick and the file show the mode
// that was chosen, while the record and the icon show that nothing was muted.
TEST_F(AppStateTest, ApplySettingsWithoutDeviceShowsLiveAndStillSaves) {
    world("default 0");
    AppState state = fresh(0.3f, HOTKEYS[0], false);

    const auto errors = stderr_of([&] { state.apply_settings("Blow", HOTKEYS[0], false); });

    EXPECT_THAT(errors, ElementsAre(mute_failed(-1)));
    EXPECT_FALSE(state.muted);
    EXPECT_EQ(state.muted_default_item->state(), 1);
    EXPECT_THAT(output(), ElementsAre("sim: image mic.fill"));
    EXPECT_EQ(file(), "mode=muted_default\nhotkey=fn\nsound=Blow\nvolume=0.3\n");
}

// A name the platform does not know must survive the save at start-up; otherwise one start without
// that sound would erase the user's choice from the file.
TEST_F(AppStateTest, ApplySettingsWritesAnUnknownSoundBackUnchanged) {
    world("sounds Pop");
    AppState state = fresh();

    state.apply_settings("Basso", HOTKEYS[0], false);

    EXPECT_FALSE(state.sound);
    EXPECT_THAT(ticked(state.sound_menu.get()), IsEmpty());
    EXPECT_EQ(file(), "mode=muted_default\nhotkey=fn\nsound=Basso\nvolume=1\n");
    state.toggle();
    // A single read covers both operations: the first icon comes from apply_settings, which muted,
    // and the second from the toggle. No play line appears between or after them.
    EXPECT_THAT(output(), ElementsAre("sim: image mic.slash.fill", "sim: image mic.fill"));
}

struct LoadedVolumeCase {
    float volume;
    const char* tick;
    const char* file_volume;  // nothing for a value that cannot be written
};

TEST_F(AppStateTest, ApplySettingsTicksTheNearestVolumeAndKeepsTheValue) {
    const LoadedVolumeCase cases[] = {
        {0.0f, "Low", "0"},          {0.475f, "Low", "0.475"},
        {0.476f, "Medium", "0.476"}, {0.5f, "Medium", "0.5"},
        {0.825f, "Medium", "0.825"}, {0.826f, "Loud", "0.826"},
        {1.0f, "Loud", "1"},         {std::numeric_limits<float>::quiet_NaN(), "Low", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        // A new state for each value, so that ticks and files are judged from the same starting
        // point every time.
        AppState state = fresh(c.volume);

        state.apply_settings("Pop", HOTKEYS[0], false);

        EXPECT_THAT(ticked(state.volume_menu.get()), ElementsAre(c.tick));
        // By bits, because the NaN case would fail an ordinary comparison with itself.
        EXPECT_EQ(bits(state.volume), bits(c.volume));
        // The file and play checks are skipped for NaN, which has no text that parse_volume would
        // accept.
        if (c.file_volume != nullptr) {
            EXPECT_EQ(file(), std::string("mode=muted_default\nhotkey=fn\nsound=Pop\nvolume=") +
                                  c.file_volume + "\n");
            // Discards the icon line of apply_settings, so that just the play line is left to
            // compare.
            output();
            state.play_sound();
            EXPECT_THAT(output(), ElementsAre(std::string("sim: play Pop ") + c.file_volume));
        }
    }
}

// ---- the APP slot ----

class AppSlotTest : public AppStateTest {};

TEST_F(AppSlotTest, EmptySlotSkipsEveryHandler) {
    // APP is shared by the whole test process, so the slot is emptied explicitly instead of being
    // taken for empty.
    test::empty_app();
    bool called = false;
    // With no record, with_app returns quietly without running the handler; it neither stops the
    // program nor prints.
    const auto errors = stderr_of([&] { with_app([&](AppState&) { called = true; }); });
    EXPECT_FALSE(called);
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_THAT(output(), IsEmpty());
}

TEST_F(AppSlotTest, FilledSlotRunsEachHandlerOnce) {
    test::store_in_app(fresh());
    int calls = 0;
    // The volume set in this handler must be visible in the next one, which shows that handlers
    // work on the stored record itself and not on a copy.
    with_app([&](AppState& state) {
        ++calls;
        state.volume = 0.3f;
    });
    // The first borrow was given back, so a second one is no nesting.
    with_app([&](AppState& state) {
        ++calls;
        EXPECT_EQ(state.volume, 0.3f);
    });
    EXPECT_EQ(calls, 2);
    // The slot outlives the test, so the record is removed here and not left for whichever test
    // runs next.
    test::empty_app();
}

TEST_F(AppSlotTest, ReplacingTheSlotReleasesTheOldRecord) {
    const id purr = system_sound("Purr");
    ASSERT_NE(purr, nullptr);
    const long base = sim::retain_count(purr);
    AppState state = fresh();
    state.set_sound("Purr", false);
    test::store_in_app(std::move(state));
    // Moving the record into the slot transfers its reference to the sound, so the count stays at
    // one above the base.
    EXPECT_EQ(sim::retain_count(purr), base + 1);

    // The new record never selected "Purr", so a count back at the base can only come from the old
    // record having been released.
    test::store_in_app(fresh());
    EXPECT_EQ(sim::retain_count(purr), base);
    test::empty_app();
}

// EXPECT_EXIT runs its statement in a child process, so the stop ends that process and not the
// test run. Both the exit code and the message are checked.
TEST(AppSlotDeathTest, NestedBorrowStopsTheProgram) {
    EXPECT_EXIT(
        APP.borrow([](std::optional<AppState>&) { APP.borrow([](std::optional<AppState>&) {}); }),
        ::testing::ExitedWithCode(1), "nested access to APP");
    // with_app skips its handler while the slot is empty, so a record must be stored first or the
    // inner call would never happen. This test has no fixture, so the child installs its own
    // script and autorelease pool. The "^" requires the message to be the first thing on standard
    // error.
    EXPECT_EXIT(
        {
            sim::install_script("");
            objc::AutoreleasePool pool;
            test::store_in_app(make_state());
            with_app([](AppState&) { with_app([](AppState&) {}); });
        },
        ::testing::ExitedWithCode(1), "^application state borrowed while already in use");
}

}  // namespace
}  // namespace vornik
