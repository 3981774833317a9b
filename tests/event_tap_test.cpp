/*
 * Checks hotkey recognition in three layers, each nearer to the real system. The first feeds event
 * tables straight to AppState::handle_event and follows the toggle count and the key_down latch.
 * The second calls tap_callback directly, which finds its state in the shared app slot. The third
 * installs the tap in a child process and lets the simulator deliver events to it. Toggles are
 * counted from the simulator's icon lines, so its output has to be drained before a count starts.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "alloc_count.h"
#include "app_state.h"
#include "event_tap.h"
#include "internal.h"
#include "support.h"

namespace vornik {
namespace {

using test::audio_log;
using test::make_state;
using test::stderr_of;
using test::store_in_app;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Allocations made by `f`.
template <class F>
long allocations_in(F&& f) {
    // Taking a difference leaves out whatever was counted earlier. Releases do not lower the
    // counter: two allocations followed by two releases give 2, as SeesAllocations checks.
    const uint64_t before = test::allocations();
    f();
    return static_cast<long>(test::allocations() - before);
}

constexpr CGEventType KEY_DOWN = kCGEventKeyDown;
constexpr CGEventType KEY_UP = kCGEventKeyUp;
// Modifier keys report press and release alike with this type, so which of the two happened has to
// be read from the flags.
constexpr CGEventType FLAGS_CHANGED = kCGEventFlagsChanged;
// The two disable types are notices about the tap itself. They are not part of the event mask the
// tap asks for, yet the system hands them to the same callback, which must tell them from key
// events.
constexpr CGEventType DISABLED_BY_TIMEOUT = kCGEventTapDisabledByTimeout;
constexpr CGEventType DISABLED_BY_USER_INPUT = kCGEventTapDisabledByUserInput;

// Each of these bits stands for a modifier and not for one physical key: the left and right
// Command keys share COMMAND. Telling the right key from the left therefore takes the key code as
// well.
constexpr CGEventFlags FN = kCGEventFlagMaskSecondaryFn;
constexpr CGEventFlags SHIFT = kCGEventFlagMaskShift;
constexpr CGEventFlags CONTROL = kCGEventFlagMaskControl;
constexpr CGEventFlags OPTION = kCGEventFlagMaskAlternate;
constexpr CGEventFlags COMMAND = kCGEventFlagMaskCommand;

constexpr int64_t KC_FN = 63;
constexpr int64_t KC_SHIFT = 56;
constexpr int64_t KC_LEFT_COMMAND = 55;
constexpr int64_t KC_RIGHT_COMMAND = 54;
constexpr int64_t KC_LEFT_OPTION = 58;
constexpr int64_t KC_RIGHT_OPTION = 61;
constexpr int64_t KC_RIGHT_CONTROL = 62;
// Zero is a real key code, so it cannot serve as a mark for "no key".
constexpr int64_t KC_A = 0;
constexpr int64_t KC_F13 = 105;
constexpr int64_t KC_F14 = 107;
constexpr int64_t KC_F15 = 113;

// Captured lines are compared with this text as a whole, so a change of wording in the program has
// to be made here too.
const char* const INSTALLED_LINE = "[tap] installed \xE2\x80\x94 hotkey is live";
const char* const REENABLED_LINE = "[tap] re-enabled after disable event";

// A state whose toggles show only as the icon: no sound is selected, so each toggle, whether
// it succeeds or fails, is exactly one "sim: image" line.
AppState silent_state(const Hotkey& row) {
    // The row decides which events count as a press; the tests below differ mostly in this
    // argument.
    AppState state = make_state(1.0f, row);
    // Reading either log empties it. Whatever making the state left there is dropped here, so that
    // the first count or emptiness check afterwards sees the test's own events alone.
    sim::take_output();
    audio_log();
    return state;
}

// Counts the toggles since the last call, not since the start: taking the output also removes it.
// Callers that want a running total add the results up. Lines of other kinds are dropped along the
// way, so a test that needs them must read the output itself.
int toggles_seen() {
    int n = 0;
    for (const auto& line : sim::take_output())
        if (line.rfind("sim: image ", 0) == 0) ++n;
    return n;
}

// The callback, called the way the system calls it.
CGEventRef call_tap(const sim::TapEvent& e, VornikSimEvent& storage) {
    // The storage belongs to the caller, so that it outlives the call and the returned pointer can
    // be compared with its address.
    storage.data = e;
    // The user data is null here as it is in the real installation (see request_is_exact); the
    // callback gets its state from the app slot instead.
    return tap_callback(nullptr, e.type, &storage, nullptr);
}

// ---- Recognition ----

struct Step {
    // The first four fields are the arguments of handle_event in their order; the last two are
    // what must hold once it has returned.
    CGEventType type;
    uint64_t flags;
    int64_t keycode;
    // Zero marks a fresh press. Any other value counts as a repeat, even the -1 that one of the
    // F13 steps uses.
    int64_t autorepeat;
    int toggles;  // toggles so far, after this event
    bool latch;   // key_down after this event
};

// One sequence of events run against one hotkey. The steps share a single state, so each one
// builds on the latch its predecessors left.
struct RecognitionCase {
    const char* name;
    // The tables rely on the order of HOTKEYS: 0 is Fn, 1 to 3 are right Command, right Option and
    // right Control, 4 to 6 are F13 to F15. Reordering the rows would pair the events with the
    // wrong hotkey.
    size_t row;  // in HOTKEYS
    // Simulator settings, applied before the state is made. The tables use "default 0" where
    // toggles are meant to fail.
    const char* world;
    bool latch_before;
    std::vector<Step> steps;
};
// GoogleTest finds this by argument type and prints the name when a case fails; without it the raw
// bytes of the struct would be shown.
void PrintTo(const RecognitionCase& c, std::ostream* os) {
    *os << c.name;
}

class HandleEvent : public test::StateTest,
                    public ::testing::WithParamInterface<RecognitionCase> {};

// Runs the steps one by one and compares after each, so a wrong toggle is reported at the step
// that caused it and not just as a wrong total at the end.
TEST_P(HandleEvent, CountsPressesAndKeepsTheLatch) {
    const RecognitionCase& c = GetParam();
    world(c.world);
    AppState state = silent_state(HOTKEYS[c.row]);
    // Set after the state is made, which lets a sequence begin as if the key were already down.
    state.key_down = c.latch_before;
    int toggles = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        // A failing toggle writes to standard error. Capturing it keeps the test's own output
        // readable; the text itself is checked in FailedToggleStillReturnsTheEvent.
        stderr_of([&] { state.handle_event(s.type, s.flags, s.keycode, s.autorepeat); });
        // Steps hold running totals, while toggles_seen gives only what is new. A step that must
        // not toggle therefore repeats the total of the step before it.
        toggles += toggles_seen();
        EXPECT_EQ(toggles, s.toggles);
        EXPECT_EQ(state.key_down, s.latch);
    }
}

// For Fn a press is a flags change that sets the Fn bit while the latch is clear. In the first
// case Fn down gives toggle 1 and sets the latch; Shift down and up leave the Fn bit set, so the
// total stays 1; Fn up clears the latch, and the next Fn down gives toggle 2. Key-down and key-up
// events carrying the Fn bit neither toggle nor latch.
const RecognitionCase FN_CASES[] = {
    RecognitionCase{"ShiftWhileHeldThenRelease",
                    0,
                    "",
                    false,
                    {
                        {FLAGS_CHANGED, FN, KC_FN, 0, 1, true},
                        {FLAGS_CHANGED, FN | SHIFT, KC_SHIFT, 0, 1, true},
                        {FLAGS_CHANGED, FN, KC_SHIFT, 0, 1, true},
                        {FLAGS_CHANGED, 0, KC_FN, 0, 1, false},
                        {FLAGS_CHANGED, FN, KC_FN, 0, 2, true},
                    }},
    RecognitionCase{"ShiftHeldThenFn",
                    0,
                    "",
                    false,
                    {
                        {FLAGS_CHANGED, SHIFT, KC_SHIFT, 0, 0, false},
                        {FLAGS_CHANGED, SHIFT | FN, KC_FN, 0, 1, true},
                        {FLAGS_CHANGED, SHIFT, KC_FN, 0, 1, false},
                        {FLAGS_CHANGED, 0, KC_SHIFT, 0, 1, false},
                    }},
    // Any modifier change sets the latch from the Fn bit, whatever key it names.
    RecognitionCase{"KeyCodeIsNotLookedAt",
                    0,
                    "",
                    false,
                    {
                        {FLAGS_CHANGED, FN | COMMAND, KC_LEFT_COMMAND, 0, 1, true},
                        {FLAGS_CHANGED, 0, KC_LEFT_COMMAND, 0, 1, false},
                        {FLAGS_CHANGED, FN | 0xFF, KC_A, 0, 2, true},
                    }},
    RecognitionCase{"KeysTypedWhileHeld",
                    0,
                    "",
                    false,
                    {
                        {KEY_DOWN, FN, KC_A, 0, 0, false},
                        {KEY_DOWN, FN, KC_F13, 0, 0, false},
                        {KEY_UP, FN, KC_A, 0, 0, false},
                        {FLAGS_CHANGED, FN, KC_FN, 0, 1, true},
                        {KEY_DOWN, FN, KC_A, 0, 1, true},
                        {KEY_DOWN, 0, KC_A, 0, 1, true},
                        {KEY_UP, 0, KC_A, 0, 1, true},
                    }},
    // With the latch already set, Fn must be released before it toggles.
    RecognitionCase{"HeldAtStart",
                    0,
                    "",
                    true,
                    {
                        {FLAGS_CHANGED, FN, KC_FN, 0, 0, true},
                        {FLAGS_CHANGED, 0, KC_FN, 0, 0, false},
                        {FLAGS_CHANGED, FN, KC_FN, 0, 1, true},
                    }},
    // A failed toggle still latches: holding the key does not retry.
    RecognitionCase{"FailedToggleStillLatches",
                    0,
                    "default 0",
                    false,
                    {
                        {FLAGS_CHANGED, FN, KC_FN, 0, 1, true},
                        {FLAGS_CHANGED, FN | SHIFT, KC_SHIFT, 0, 1, true},
                        {FLAGS_CHANGED, 0, KC_FN, 0, 1, false},
                        {FLAGS_CHANGED, FN, KC_FN, 0, 2, true},
                    }}};

// These hotkeys need both the key code of the right-hand key and the modifier's bit. In
// RightCommandWhileLeftHeld the left key keeps the shared bit set, so an event for the right key
// looks the same whether it went down or up: the latch stays set and the total stays 1. Only an
// event that names the right key with the bit clear resets the latch, after which the next press
// gives toggle 2.
const RecognitionCase MODIFIER_CASES[] = {
    RecognitionCase{"RightCommandAloneAndLeftCommand",
                    1,
                    "",
                    false,
                    {
                        {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0, 1, true},
                        {FLAGS_CHANGED, 0, KC_RIGHT_COMMAND, 0, 1, false},
                        {FLAGS_CHANGED, COMMAND, KC_LEFT_COMMAND, 0, 1, false},
                        {FLAGS_CHANGED, 0, KC_LEFT_COMMAND, 0, 1, false},
                        {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0, 2, true},
                        // The left key leaves the latch alone either way.
                        {FLAGS_CHANGED, COMMAND, KC_LEFT_COMMAND, 0, 2, true},
                        {FLAGS_CHANGED, 0, KC_LEFT_COMMAND, 0, 2, true},
                        {FLAGS_CHANGED, 0, KC_RIGHT_COMMAND, 0, 2, false},
                    }},
    RecognitionCase{"RightCommandWhileLeftHeld",
                    1,
                    "",
                    false,
                    {
                        {FLAGS_CHANGED, COMMAND, KC_LEFT_COMMAND, 0, 0, false},
                        {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0, 1, true},
                        // Released while the left key still holds the shared bit.
                        {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0, 1, true},
                        {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0, 1, true},
                        {FLAGS_CHANGED, COMMAND, KC_LEFT_COMMAND, 0, 1, true},
                        {FLAGS_CHANGED, 0, KC_RIGHT_COMMAND, 0, 1, false},
                        {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0, 2, true},
                    }},
    RecognitionCase{"OtherBitsOnTheKeyCode",
                    1,
                    "",
                    false,
                    {
                        {FLAGS_CHANGED, SHIFT | OPTION | FN, KC_RIGHT_COMMAND, 0, 0, false},
                        {FLAGS_CHANGED, COMMAND | 0x10, KC_RIGHT_COMMAND, 0, 1, true},
                        {FLAGS_CHANGED, SHIFT, KC_RIGHT_COMMAND, 0, 1, false},
                    }},
    RecognitionCase{"OnlyFlagsChangedEvents",
                    1,
                    "",
                    false,
                    {
                        {KEY_DOWN, COMMAND, KC_RIGHT_COMMAND, 0, 0, false},
                        {KEY_UP, COMMAND, KC_RIGHT_COMMAND, 0, 0, false},
                        {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0, 1, true},
                        {KEY_DOWN, 0, KC_RIGHT_COMMAND, 0, 1, true},
                    }},
    RecognitionCase{"RightOption",
                    2,
                    "",
                    false,
                    {
                        {FLAGS_CHANGED, OPTION, KC_LEFT_OPTION, 0, 0, false},
                        {FLAGS_CHANGED, 0, KC_LEFT_OPTION, 0, 0, false},
                        {FLAGS_CHANGED, OPTION, KC_RIGHT_OPTION, 0, 1, true},
                        {FLAGS_CHANGED, COMMAND, KC_RIGHT_OPTION, 0, 1, false},
                        {FLAGS_CHANGED, OPTION, KC_RIGHT_OPTION, 0, 2, true},
                    }},
    RecognitionCase{"RightControlIgnoresOtherRightKeys",
                    3,
                    "",
                    false,
                    {
                        {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0, 0, false},
                        {FLAGS_CHANGED, CONTROL, KC_RIGHT_CONTROL, 0, 1, true},
                        {FLAGS_CHANGED, CONTROL | COMMAND, KC_RIGHT_COMMAND, 0, 1, true},
                        {FLAGS_CHANGED, 0, KC_RIGHT_CONTROL, 0, 1, false},
                    }}};

// Function keys toggle on a key-down with the right code and an autorepeat of zero, whatever
// modifiers are held. In the first case the plain press gives 1, two repeats and the release leave
// it at 1, and the presses with Shift, Command and Fn bring it to 2, 3 and 4. No latch is needed,
// since the system itself marks repeats; KC_F13 + 1 is 106, which matches neither F13 nor F14.
const RecognitionCase KEY_CASES[] = {
    RecognitionCase{"F13RepeatAndModifiers",
                    4,
                    "",
                    false,
                    {
                        {KEY_DOWN, 0, KC_F13, 0, 1, false},
                        {KEY_DOWN, 0, KC_F13, 1, 1, false},
                        {KEY_DOWN, 0, KC_F13, 1, 1, false},
                        {KEY_UP, 0, KC_F13, 0, 1, false},
                        {KEY_DOWN, SHIFT, KC_F13, 0, 2, false},
                        {KEY_DOWN, COMMAND, KC_F13, 0, 3, false},
                        {KEY_DOWN, FN, KC_F13, 0, 4, false},
                        {KEY_DOWN, 0, KC_F13, -1, 4, false},
                    }},
    RecognitionCase{"OtherEventsAndKeys",
                    4,
                    "",
                    false,
                    {
                        {FLAGS_CHANGED, COMMAND, KC_F13, 0, 0, false},
                        {KEY_UP, 0, KC_F13, 0, 0, false},
                        {KEY_DOWN, 0, KC_F14, 0, 0, false},
                        {KEY_DOWN, 0, KC_F13 + 1, 0, 0, false},
                        {FLAGS_CHANGED, FN, KC_FN, 0, 0, false},
                    }},
    // The latch is neither read nor written for this kind.
    RecognitionCase{"LatchUntouched",
                    5,
                    "",
                    true,
                    {
                        {KEY_DOWN, 0, KC_F14, 0, 1, true},
                        {KEY_DOWN, 0, KC_F14, 0, 2, true},
                        {FLAGS_CHANGED, 0, KC_F14, 0, 2, true},
                    }},
    RecognitionCase{"F15EvenWhenTogglesFail",
                    6,
                    "default 0",
                    false,
                    {
                        {KEY_DOWN, 0, KC_F13, 0, 0, false},
                        {KEY_DOWN, 0, KC_F15, 0, 1, false},
                        {KEY_DOWN, 0, KC_F15, 0, 2, false},
                    }}};

// The three tables are joined in a function called on the spot, so one suite covers every kind of
// hotkey. A new table has to be added here or its cases never run.
INSTANTIATE_TEST_SUITE_P(, HandleEvent, ::testing::ValuesIn([] {
                             std::vector<RecognitionCase> all;
                             all.insert(all.end(), std::begin(FN_CASES), std::end(FN_CASES));
                             all.insert(all.end(), std::begin(MODIFIER_CASES),
                                        std::end(MODIFIER_CASES));
                             all.insert(all.end(), std::begin(KEY_CASES), std::end(KEY_CASES));
                             return all;
                         }()),
                         [](const auto& info) {
                             // Test names must be unique within the suite. The hotkey's id in
                             // front lets two hotkeys use the same case name.
                             return std::string(HOTKEYS[info.param.row].id) + "_" + info.param.name;
                         });

class HandleEventScenario : public test::StateTest {};

// The tables count icon changes, which a failed toggle causes too. This one looks at the simulated
// device itself: the first press sets its mute switch to 1 and the second sets it back to 0.
TEST_F(HandleEventScenario, PressesReallyToggleTheMicrophone) {
    AppState state = silent_state(HOTKEYS[1]);
    state.handle_event(FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0);
    EXPECT_TRUE(state.muted);
    EXPECT_EQ(sim::scripted()->audio().devices.at(42).mute, 1u);
    // The release is needed: with the latch still set, the second press would be taken for the
    // same one and would not toggle.
    state.handle_event(FLAGS_CHANGED, 0, KC_RIGHT_COMMAND, 0);
    state.handle_event(FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0);
    EXPECT_FALSE(state.muted);
    EXPECT_EQ(sim::scripted()->audio().devices.at(42).mute, 0u);
}

// ---- The callback, called directly ----

class TapCallback : public test::StateTest {
  protected:
    // The slot outlives a single test, so a state left in it would be found by the callback in the
    // next one.
    void TearDown() override { test::empty_app(); }
};

// Sends one sequence through the callback and expects the same results as a direct call to
// handle_event, which shows that type and flags arrive unchanged.
TEST_F(TapCallback, ReturnsTheEventAndPassesItsValuesOn) {
    store_in_app(silent_state(HOTKEYS[0]));
    struct Case {
        sim::TapEvent event;
        int toggles;
        bool latch;
    };
    // The toggle counts are running totals. The typed letter and the added Shift stay at 1 while
    // Fn is held, and the second Fn press after the release reaches 2.
    const Case cases[] = {
        {{FLAGS_CHANGED, FN, KC_FN, 0}, 1, true},
        {{KEY_DOWN, FN, KC_A, 0}, 1, true},
        {{FLAGS_CHANGED, FN | SHIFT, KC_SHIFT, 0}, 1, true},
        {{FLAGS_CHANGED, 0, KC_FN, 0}, 1, false},
        {{KEY_UP, 0, KC_A, 0}, 1, false},
        {{FLAGS_CHANGED, FN, KC_FN, 0}, 2, true},
    };
    int toggles = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toggles);
        VornikSimEvent event{};
        // The pointer must be the very one passed in. The tap is an active one, so the system goes
        // on with whatever the callback returns, and a null would swallow the user's key.
        EXPECT_EQ(call_tap(c.event, event), &event);
        toggles += toggles_seen();
        EXPECT_EQ(toggles, c.toggles);
        // The latch is read through the slot, because the state was moved there and the test holds
        // no copy of its own.
        with_app([&](AppState& state) { EXPECT_EQ(state.key_down, c.latch); });
    }
    // Two toggles from a live microphone end at live again.
    with_app([](AppState& state) { EXPECT_FALSE(state.muted); });
}

// F13 separates the two values: a wrong autorepeat would let the first event toggle and a wrong
// key code the second. Each count is of new toggles, so the results are 0, 0 and 1.
TEST_F(TapCallback, PassesTheKeyCodeAndAutorepeatOn) {
    store_in_app(silent_state(HOTKEYS[4]));
    VornikSimEvent event{};
    EXPECT_EQ(call_tap({KEY_DOWN, 0, KC_F13, 1}, event), &event);
    EXPECT_EQ(toggles_seen(), 0);
    EXPECT_EQ(call_tap({KEY_DOWN, 0, KC_F14, 0}, event), &event);
    EXPECT_EQ(toggles_seen(), 0);
    EXPECT_EQ(call_tap({KEY_DOWN, 0, KC_F13, 0}, event), &event);
    EXPECT_EQ(toggles_seen(), 1);
    with_app([](AppState& state) { EXPECT_TRUE(state.muted); });
}

// A microphone that cannot be switched must not cost the user the key event. The state keeps muted
// at false, since nothing was muted, yet the latch is set, so holding the key does not try again.
TEST_F(TapCallback, FailedToggleStillReturnsTheEvent) {
    world("default 0");
    store_in_app(silent_state(HOTKEYS[0]));
    VornikSimEvent event{};
    CGEventRef returned = nullptr;
    // The failure is reported once, on standard error, while the callback still returns normally.
    const auto errors = stderr_of([&] {
        returned = call_tap({FLAGS_CHANGED, FN, KC_FN, 0}, event);
    });
    EXPECT_EQ(returned, &event);
    EXPECT_THAT(
        errors,
        ElementsAre("[mute] failed (OSStatus -1) \xE2\x80\x94 is an input device present?"));
    with_app([](AppState& state) {
        EXPECT_FALSE(state.muted);
        EXPECT_TRUE(state.key_down);
    });
}

// The callback can be reached while no state is stored. The first three events would be presses
// for the Fn, right Command and F13 hotkeys, so a toggle would show in one of the three logs
// checked at the end.
TEST_F(TapCallback, EmptySlotPassesEveryEventAndDoesNothing) {
    test::empty_app();
    const sim::TapEvent events[] = {
        {FLAGS_CHANGED, FN, KC_FN, 0},
        {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0},
        {KEY_DOWN, 0, KC_F13, 0},
        {KEY_DOWN, 0, KC_A, 0},
    };
    const auto errors = stderr_of([&] {
        for (const auto& e : events) {
            VornikSimEvent event{};
            EXPECT_EQ(call_tap(e, event), &event);
        }
    });
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_THAT(sim::take_output(), IsEmpty());
    EXPECT_THAT(audio_log(), IsEmpty());
}

// ---- The hot path allocates nothing and writes nothing ----

struct QuietCase {
    // Each case pairs a hotkey with events that come close to it without being a press, because
    // that is the path nearly every keystroke of the user takes.
    const char* name;
    size_t row;
    std::vector<sim::TapEvent> events;  // none of them a press
};
void PrintTo(const QuietCase& c, std::ostream* os) {
    *os << c.name;
}

class TapCallbackHotPath : public TapCallback, public ::testing::WithParamInterface<QuietCase> {};

// Runs the same events twice, first through the callback and then through handle_event alone, so
// an allocation can be placed in one layer or the other. None of the events sets the latch, so the
// second pass starts from the same state as the first.
TEST_P(TapCallbackHotPath, AllocatesAndWritesNothing) {
    const QuietCase& c = GetParam();
    store_in_app(silent_state(HOTKEYS[c.row]));
    VornikSimEvent event{};
    // Wrong pointers are only counted inside the measured part and checked afterwards, which keeps
    // GoogleTest's own work out of the allocation count.
    long wrong_returns = 0;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const long through_callback = allocations_in([&] {
        for (const auto& e : c.events)
            if (call_tap(e, event) != &event) ++wrong_returns;
    });
    // The slot is entered once around the whole loop, unlike in the callback pass, where each
    // event has to reach the state anew.
    const long through_state = allocations_in([&] {
        with_app([&](AppState& state) {
            for (const auto& e : c.events)
                state.handle_event(e.type, e.flags, e.keycode, e.autorepeat);
        });
    });
    // Both captures start before the first count and end after the second, so their own
    // allocations fall outside the measured parts.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(through_callback, 0);
    EXPECT_EQ(through_state, 0);
    EXPECT_EQ(wrong_returns, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    EXPECT_THAT(sim::take_output(), IsEmpty());
    EXPECT_THAT(audio_log(), IsEmpty());
    with_app([](AppState& state) { EXPECT_FALSE(state.muted); });
}

// Events that would be a press for one hotkey appear as near misses for another: right Command in
// the Fn case, Fn in the F13 case. F13 itself comes with autorepeat 1 and 5, showing that each
// nonzero value is a repeat.
INSTANTIATE_TEST_SUITE_P(
    , TapCallbackHotPath,
    ::testing::Values(QuietCase{"Fn",
                                0,
                                {
                                    {KEY_DOWN, FN, KC_A, 0},
                                    {KEY_DOWN, 0, KC_F13, 0},
                                    {KEY_DOWN, 0, KC_A, 1},
                                    {FLAGS_CHANGED, SHIFT, KC_SHIFT, 0},
                                    {FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0},
                                    {FLAGS_CHANGED, 0, KC_FN, 0},
                                    {KEY_UP, FN, KC_A, 0},
                                }},
                      QuietCase{"RightCommand",
                                1,
                                {
                                    {FLAGS_CHANGED, COMMAND, KC_LEFT_COMMAND, 0},
                                    {FLAGS_CHANGED, 0, KC_LEFT_COMMAND, 0},
                                    {FLAGS_CHANGED, SHIFT, KC_SHIFT, 0},
                                    {FLAGS_CHANGED, FN, KC_FN, 0},
                                    {FLAGS_CHANGED, 0, KC_RIGHT_COMMAND, 0},
                                    {KEY_DOWN, COMMAND, KC_RIGHT_COMMAND, 0},
                                    {KEY_DOWN, COMMAND, KC_A, 0},
                                }},
                      QuietCase{"F13",
                                4,
                                {
                                    {KEY_DOWN, 0, KC_F13, 1},
                                    {KEY_DOWN, SHIFT, KC_F13, 5},
                                    {KEY_UP, 0, KC_F13, 0},
                                    {KEY_DOWN, 0, KC_F14, 0},
                                    {KEY_DOWN, 0, KC_A, 0},
                                    {FLAGS_CHANGED, COMMAND, KC_F13, 0},
                                    {FLAGS_CHANGED, FN, KC_FN, 0},
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// Without this the zero counts above could be a counter that never counts.
TEST(TapCallbackHotPathCounter, SeesAllocations) {
    // The pointer is volatile because a compiler may drop a matching new and delete whose result
    // is never used, and then there would be nothing to count.
    int* volatile kept = nullptr;
    const long n = allocations_in([&] {
        kept = new int(1);
        delete kept;
        // The array form that does not throw goes through a different allocation function, so this
        // checks that it is counted as well.
        kept = new (std::nothrow) int[4];
        delete[] kept;
    });
    // One for the single int and one for the array; the two releases add nothing.
    EXPECT_EQ(n, 2);
}

// ---- In a fresh process: the tap itself ----
//
// The tap is installed once per process, so these run in forked children. A child reports its
// failed checks on standard error and by its exit status.

class ChildChecks {
  public:
    // Failures are collected and the run goes on, so one child can report several. GoogleTest's
    // own expectations would not do here: a failure recorded in the child never reaches the parent
    // process.
    void operator()(bool ok, const char* what) {
        if (!ok) failures_ += std::string(what) + "\n";
    }
    // Ends the child at once, without static destructors or exit handlers inherited from the test
    // program. The explicit flush comes first because _Exit need not write out buffered text. A
    // failed check gives status 1, which the parent's ExitedWithCode(0) rejects.
    [[noreturn]] void finish() {
        std::fputs(failures_.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(failures_.empty() ? 0 : 1);
    }

  private:
    std::string failures_;
};

// The mask 0x1400 is bit 10 plus bit 12 (0x400 + 0x1000), the numbers of key-down and
// flags-changed. Bit 11, key-up, is left out, which is why EventsFromTheSystemReachTheState
// expects releases of F13 to go unseen. Whether the request was granted is left to the caller,
// since refused requests are compared as well.
bool request_is_exact(const sim::TapRequest& r) {
    return r.location == kCGSessionEventTap && r.placement == kCGHeadInsertEventTap &&
           r.options == kCGEventTapOptionDefault && r.mask == 0x1400 && r.user_info == nullptr;
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the children are
// forked early.
class InstallTapDeathTest : public test::StateTest {};

// The first check confirms that the parent has not installed a tap, since a forked child would
// inherit it. A successful call must leave one tap, held in TAP_REF, one run-loop source attached
// in the common modes, and TAP_INSTALLED set. The second call must return true as well but add no
// request, tap, source or line, so callers may repeat it freely.
TEST_F(InstallTapDeathTest, InstallsOneActiveSessionTapOnce) {
    EXPECT_EXIT(
        {
            ChildChecks check;
            check(!TAP_INSTALLED.load() && TAP_REF.load() == nullptr, "fresh process");
            bool first = false;
            const auto lines = stderr_of([&] { first = install_tap(); });
            check(first, "first install returns true");
            check(lines == std::vector<std::string>{INSTALLED_LINE}, "one installed line");
            const auto& requests = sim::tap_requests();
            check(requests.size() == 1 && request_is_exact(requests[0]) && requests[0].created,
                  "CGEventTapCreate(1, 0, 0, 0x1400, tap_callback, null)");
            auto& s = sim::detail::state();
            check(s.taps.size() == 1 && s.taps[0]->callback == &tap_callback,
                  "the callback is tap_callback");
            check(!s.taps.empty() && TAP_REF.load() == s.taps[0], "TAP_REF holds the tap");
            check(s.sources.size() == 1 && s.sources[0]->port == TAP_REF.load() &&
                      s.sources[0]->attached && s.sources[0]->mode == kCFRunLoopCommonModes,
                  "source attached in the common modes");
            check(sim::tap_state() == sim::TapState::Enabled, "tap enabled");
            check(TAP_INSTALLED.load(), "TAP_INSTALLED set");

            bool second = false;
            const auto again = stderr_of([&] { second = install_tap(); });
            check(second, "second install returns true");
            check(again.empty(), "second install writes nothing");
            check(sim::tap_requests().size() == 1 && s.taps.size() == 1 && s.sources.size() == 1,
                  "no second tap");
            check.finish();
        },
        ::testing::ExitedWithCode(0), "");
}

// One reason for the system to give no tap, with the point at which install_tap has to stop.
struct RefusalCase {
    const char* name;
    const char* world;
    bool asks;  // whether the system is asked for a tap at all
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallTapRefused : public test::StateTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// Two refused attempts must leave nothing behind that would block a later one: no tap, no source,
// and neither TAP_REF nor TAP_INSTALLED set. Where the system is asked, two attempts make two
// requests; where access is missing, the list stays empty. The third attempt, in a world that
// allows it, must then succeed and write its line.
TEST_P(InstallTapRefused, ReturnsFalseSilentlyAndCanBeRetried) {
    EXPECT_EXIT(
        {
            ChildChecks check;
            world(GetParam().world);
            for (int attempt = 0; attempt < 2; ++attempt) {
                // Starts as the opposite of what is expected, so the check cannot pass on the
                // initial value.
                bool result = true;
                const auto lines = stderr_of([&] { result = install_tap(); });
                check(!result, "refused install returns false");
                check(lines.empty(), "refused install writes nothing");
            }
            const auto& requests = sim::tap_requests();
            if (GetParam().asks)
                check(requests.size() == 2 && request_is_exact(requests[0]) && !requests[0].created,
                      "asked with the exact arguments each time");
            else
                check(requests.empty(), "no tap asked for without Accessibility access");
            check(!TAP_INSTALLED.load() && TAP_REF.load() == nullptr, "nothing recorded");
            check(sim::tap_state() == sim::TapState::None, "no tap");
            check(sim::detail::state().sources.empty(), "no run-loop source");

            world("");  // access granted
            bool result = false;
            const auto lines = stderr_of([&] { result = install_tap(); });
            check(result && lines == std::vector<std::string>{INSTALLED_LINE},
                  "installs once allowed");
            check(sim::tap_state() == sim::TapState::Enabled, "tap enabled");
            check.finish();
        },
        ::testing::ExitedWithCode(0), "");
}

// "Both" shows the order of the two conditions: access is checked first, so no request is made
// even though it would have been refused anyway.
INSTANTIATE_TEST_SUITE_P(
    , InstallTapRefused,
    ::testing::Values(RefusalCase{"Untrusted", "trusted no", false},
                      // The system would hand out a tap that sees flag
                      // changes only.
                      RefusalCase{"UntrustedReduced", "trusted no\nuntrusted-taps reduced", false},
                      RefusalCase{"TapsRefused", "tap-refuses yes", true},
                      RefusalCase{"Both", "trusted no\ntap-refuses yes", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Not built on TapCallback: these tests store their states in the child process, so the parent's
// slot needs no emptying.
class TapCallbackDeathTest : public test::StateTest {};

// The latch is set by hand before the notices are sent, so a callback that reset the state while
// enabling the tap again would be caught. The timeout notice comes twice in a row at the end,
// because enabling must work every time and not just when the reason changes.
TEST_F(TapCallbackDeathTest, DisableNotificationsEnableTheTapAgain) {
    EXPECT_EXIT(
        {
            ChildChecks check;
            store_in_app(silent_state(HOTKEYS[0]));
            with_app([](AppState& state) { state.key_down = true; });

            // Before any tap exists there is nothing to enable.
            for (CGEventType type : {DISABLED_BY_TIMEOUT, DISABLED_BY_USER_INPUT}) {
                // The first round calls the callback directly: without a tap the simulator has
                // none to disable, and TAP_REF is still null.
                VornikSimEvent event{};
                CGEventRef returned = nullptr;
                // Only the type is given; a disable notice carries no key, so the other fields
                // keep their defaults.
                const auto lines = stderr_of([&] { returned = call_tap({type}, event); });
                check(returned == &event, "event returned without a tap");
                check(lines.empty(), "nothing written without a tap");
            }

            stderr_of([] { install_tap(); });
            check(sim::tap_state() == sim::TapState::Enabled, "installed");
            // The simulator disables the tap, tells the callback, and aborts on an altered event.
            for (CGEventType type : {DISABLED_BY_TIMEOUT, DISABLED_BY_USER_INPUT,
                                     DISABLED_BY_TIMEOUT, DISABLED_BY_TIMEOUT}) {
                // Here the notice takes the full way through the simulator, and exactly one line
                // per notice is expected.
                const auto lines = stderr_of([&] { sim::execute(sim::TapEvent{type}); });
                check(lines == std::vector<std::string>{REENABLED_LINE}, "one line each time");
                check(sim::tap_state() == sim::TapState::Enabled, "enabled again");
            }
            with_app([&](AppState& state) {
                // A key held while the tap was off is still held for the state. Clearing the latch
                // here would make the next flags change with the Fn bit count as a new press.
                check(state.key_down, "latch kept");
                check(!state.muted, "state untouched");
            });
            check(toggles_seen() == 0, "icon untouched");
            check(audio_log().empty(), "microphone untouched");
            check.finish();
        },
        ::testing::ExitedWithCode(0), "");
}

// Follows the device's mute value through the whole chain: left Command leaves 0, right Command
// gives 1, its release and a typed letter keep 1, and the second press returns to 0. Then a state
// for F13 replaces the one in the slot, without a new installation, because the callback looks the
// state up for each event. F13 mutes to 1, and with the slot emptied another F13 leaves it at 1.
TEST_F(TapCallbackDeathTest, EventsFromTheSystemReachTheState) {
    EXPECT_EXIT(
        {
            ChildChecks check;
            stderr_of([] { install_tap(); });
            store_in_app(silent_state(HOTKEYS[1]));
            const auto mute = [] {
                // A device without a mute switch gives 9, which equals neither 0 nor 1, so each
                // check would fail instead of passing by chance.
                return sim::scripted()->audio().devices.at(42).mute.value_or(9);
            };

            sim::execute(sim::TapEvent{FLAGS_CHANGED, COMMAND, KC_LEFT_COMMAND, 0});
            check(mute() == 0, "left command ignored");
            sim::execute(sim::TapEvent{FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0});
            check(mute() == 1, "right command mutes");
            sim::execute(sim::TapEvent{FLAGS_CHANGED, 0, KC_RIGHT_COMMAND, 0});
            sim::execute(sim::TapEvent{KEY_DOWN, 0, KC_A, 0});
            check(mute() == 1, "release and typing change nothing");
            sim::execute(sim::TapEvent{FLAGS_CHANGED, COMMAND, KC_RIGHT_COMMAND, 0});
            check(mute() == 0, "second press unmutes");

            // Key-ups are not selected: the callback never sees them.
            store_in_app(silent_state(HOTKEYS[4]));
            sim::execute(sim::TapEvent{KEY_UP, 0, KC_F13, 0});
            sim::execute(sim::TapEvent{KEY_DOWN, 0, KC_F13, 1});
            check(mute() == 0, "key-up and repeat ignored");
            sim::execute(sim::TapEvent{KEY_DOWN, 0, KC_F13, 0});
            check(mute() == 1, "F13 mutes");

            // With the slot empty the system's events pass by the program untouched.
            test::empty_app();
            sim::execute(sim::TapEvent{KEY_DOWN, 0, KC_F13, 0});
            check(mute() == 1, "empty slot changes nothing");
            check.finish();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornik
