// The simulator's own rules: how command lines are read, what the devices are, what the snapshot
// prints, how time fires timers, and when a tap sees an event.
#include <signal.h>

#include <map>
#include <sstream>

#include "appkit.h"
#include "sim.h"
#include "support.h"

namespace vornik {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Lines = std::vector<std::string>;

// Base for the tests that touch simulated AppKit, Core Audio or event tap state. The parser and
// number tests do without it, since they need only a world of their own or plain functions.
class SimFixture : public test::SimTest {
  protected:
    // Lives as long as the fixture object, so what a test autoreleases stays valid through the
    // test body and is released before the base class is destroyed.
    objc::AutoreleasePool pool;
};

// ---- The parser ----

std::string hex(uint64_t value) {
    // Lower case and without padding, so 0 gives "0x0" and a script's 0XfF compares as "0xff".
    std::ostringstream s;
    s << "0x" << std::hex << value;
    return s.str();
}

// An event as text, to compare in tables; "-" for a line that is no event.
std::string describe(const std::optional<sim::Event>& event) {
    // A blank line, a comment, a world command and a malformed line all come out as "-". Whether
    // the line was reported as bad has to be read from the world's output stream instead.
    if (!event) return "-";
    // std::visit needs an overload for each alternative of sim::Event, so a new kind of event
    // fails to compile here until it is given a text.
    struct Visitor {
        std::string operator()(const sim::TapEvent& e) const {
            // The type is printed as a decimal number: 10 is key down, 11 key up, 12 flags
            // changed. The two "disabled" types sit at the top of the 32-bit range, so "disable
            // timeout" shows as 4294967294.
            return "tap " + std::to_string(e.type) + " " + hex(e.flags) + " " +
                   std::to_string(e.keycode) + " " + std::to_string(e.autorepeat);
        }
        std::string operator()(const sim::Click& c) const {
            std::string s = "click";
            // Titles are joined with a bare "|" to show where the parser split the path. "Sound >
            // Glass" becomes "Sound|Glass", while "A>B", which has no spaces around the sign,
            // stays one title.
            for (size_t i = 0; i < c.path.size(); ++i) s += (i == 0 ? " " : "|") + c.path[i];
            return s;
        }
        std::string operator()(const sim::Send& s) const {
            // An absent title prints nil and an empty one prints '', so "send chooseSound:" with a
            // trailing space can be told from the same line without it.
            return "send " + s.selector + (s.title ? " '" + *s.title + "'" : " nil");
        }
        std::string operator()(const sim::Wait& w) const {
            return "wait " + std::to_string(w.nanoseconds);
        }
        std::string operator()(const sim::ShowState&) const { return "state"; }
        std::string operator()(const sim::ShowHelp&) const { return "help"; }
        std::string operator()(const sim::Terminate&) const { return "terminate"; }
    };
    return std::visit(Visitor{}, *event);
}

// One line of input and what it must parse to. The expectation may also be "-bad", which marks a
// malformed world command; the test treats it exactly like "bad": no event and one report.
struct ParseCase {
    std::string line;
    std::string event;  // describe(), or "bad" for a line reported as a bad command
};

// Each row runs in a fresh world, so rows do not affect one another and may stand in any order.
// Rows that look alike pin down the grammar: in "keydown 105 100 repeat" the 100 is hexadecimal
// and gives flags 0x100, while 105 is a decimal key code, and "repeat" is accepted only as the
// last word.
const ParseCase PARSE_CASES[] = {
    {"", "-"},
    {"# a comment", "-"},
    {"#state", "-"},
    // flags HEX KEYCODE: hexadecimal with or without 0x, decimal key code.
    {"flags 0x800000 63", "tap 12 0x800000 63 0"},
    {"flags 800000 63", "tap 12 0x800000 63 0"},
    {"flags 0XfF 5", "tap 12 0xff 5 0"},
    {"flags 0 58", "tap 12 0x0 58 0"},
    {"flags 0x 63", "bad"},
    {"flags 0x800000", "bad"},
    {"flags zz 63", "bad"},
    {"flags 1 x", "bad"},
    {"flags 1 2 3", "bad"},
    // keydown KEYCODE [HEX] [repeat]
    {"keydown 105", "tap 10 0x0 105 0"},
    {"keydown 105 0x100", "tap 10 0x100 105 0"},
    {"keydown 105 repeat", "tap 10 0x0 105 1"},
    {"keydown 105 100 repeat", "tap 10 0x100 105 1"},
    {"keydown 105 repeat 0x100", "bad"},
    {"keydown 105 again", "bad"},
    {"keydown", "bad"},
    {"keyup 105", "tap 11 0x0 105 0"},
    {"keyup", "bad"},
    {"keyup 105 repeat", "bad"},
    // press / release KEY by hotkey id.
    {"press fn", "tap 12 0x800000 63 0"},
    {"release fn", "tap 12 0x0 63 0"},
    {"press right_command", "tap 12 0x100000 54 0"},
    {"release right_command", "tap 12 0x0 54 0"},
    {"press right_option", "tap 12 0x80000 61 0"},
    {"release right_option", "tap 12 0x0 61 0"},
    {"press right_control", "tap 12 0x40000 62 0"},
    {"release right_control", "tap 12 0x0 62 0"},
    {"press f13", "tap 10 0x0 105 0"},
    {"release f13", "tap 11 0x0 105 0"},
    {"press f14", "tap 10 0x0 107 0"},
    {"release f14", "tap 11 0x0 107 0"},
    {"press f15", "tap 10 0x0 113 0"},
    {"release f15", "tap 11 0x0 113 0"},
    {"press F13", "bad"},
    {"press Fn (globe)", "bad"},
    {"press", "bad"},
    // disable timeout|user
    {"disable timeout", "tap 4294967294 0x0 0 0"},
    {"disable user", "tap 4294967295 0x0 0 0"},
    {"disable", "bad"},
    {"disable now", "bad"},
    // click TITLE [> TITLE ...]: titles keep their spaces.
    {"click Quit Vornik", "click Quit Vornik"},
    {"click Sound > Glass", "click Sound|Glass"},
    {"click Toggle \xC2\xB7 live by default", "click Toggle \xC2\xB7 live by default"},
    {"click A>B", "click A>B"},
    {"click", "bad"},
    // send SELECTOR [TITLE]: the title is the rest of the line.
    {"send chooseVolume:", "send chooseVolume: nil"},
    {"send chooseVolume: Medium", "send chooseVolume: 'Medium'"},
    {"send chooseSound: Two  Words ", "send chooseSound: 'Two  Words '"},
    {"send chooseSound: ", "send chooseSound: ''"},
    {"send", "bad"},
    // wait SECONDS, decimal, exact to the nanosecond.
    {"wait 2", "wait 2000000000"},
    {"wait 2.5", "wait 2500000000"},
    {"wait .5", "wait 500000000"},
    {"wait 0", "wait 0"},
    {"wait 0.000000001", "wait 1"},
    {"wait -1", "bad"},
    {"wait 1e3", "bad"},
    {"wait soon", "bad"},
    {"wait .", "bad"},
    {"wait", "bad"},
    {"wait 1 2", "bad"},
    {"state", "state"},
    {"state now", "bad"},
    {"help", "help"},
    {"terminate", "terminate"},
    {"terminate now", "bad"},
    // Line ends from another system read the same.
    {"state\r", "state"},
    // World commands give no event; malformed ones are reported.
    {"trusted no", "-"},
    {"trusted yes", "-"},
    {"trusted maybe", "-bad"},
    {"untrusted-taps reduced", "-"},
    {"untrusted-taps refused", "-"},
    {"untrusted-taps", "-bad"},
    {"untrusted-taps sometimes", "-bad"},
    {"tap-refuses yes", "-"},
    {"tap-refuses", "-bad"},
    {"sounds", "-"},
    {"sounds Pop Glass", "-"},
    {"no-symbols", "-"},
    {"no-symbols please", "-bad"},
    {"no-button", "-"},
    {"off-main-thread", "-"},
    {"system-refuses -50", "-"},
    {"system-refuses", "-bad"},
    {"system-refuses x", "-bad"},
    {"default 0", "-"},
    {"default", "-bad"},
    {"remove 42", "-"},
    {"remove x", "-bad"},
    {"device 7", "-"},
    {"device 7 mute=1 mute-refuses=-50 vol0=0.5 vol1=1 vol2=0 vol1-refuses=2 vol2-refuses=-3", "-"},
    {"device", "-bad"},
    {"device 0", "-bad"},
    {"device 1", "-bad"},
    {"device x", "-bad"},
    {"device 7 mute=2", "-bad"},
    {"device 7 mute", "-bad"},
    {"device 7 vol3=1", "-bad"},
    {"device 7 vol1=loud", "-bad"},
    {"device 7 mute-refuses=x", "-bad"},
    {"device 7 colour=red", "-bad"},
    {"frobnicate", "bad"},
    {"State", "bad"},
};

TEST(SimParser, CommandLines) {
    for (const ParseCase& c : PARSE_CASES) {
        SCOPED_TRACE(c.line);
        std::istringstream in;
        std::ostringstream out;
        // The line goes straight to apply(), so the input stream stays empty. The last argument is
        // false for input that is no terminal; with true, prompts and the command list would mix
        // with the reports compared below.
        sim::ScriptedWorld world(in, out, false);
        const std::string result = describe(world.apply(c.line));
        const bool bad = c.event == "bad" || c.event == "-bad";
        // A bad line must yield no event as well as a report, so both spellings of bad expect "-"
        // here.
        EXPECT_EQ(result, bad ? "-" : c.event);
        std::string shown = c.line;
        // The report is expected to quote the line without its carriage return, so the expected
        // text drops it too.
        if (!shown.empty() && shown.back() == '\r') shown.pop_back();
        // Checked for good lines as well: a command that parses must print nothing, and a bad one
        // prints its single report and no more.
        EXPECT_EQ(out.str(), bad ? "sim: bad command: " + shown + "\n" : "");
    }
}

// A malformed device line defines nothing at all.
TEST(SimParser, BadDeviceLineLeavesTheWorldAlone) {
    std::istringstream in;
    std::ostringstream out;
    sim::ScriptedWorld world(in, out, false);
    // The valid mute=1 stands before the invalid volume, so a parser that applied settings as it
    // read them would leave mute at 1. Device 42 exists from the start with mute 0 and volume 1 on
    // element 1, and those values must survive.
    world.apply("device 42 mute=1 vol1=loud");
    // This has to be an ASSERT: at() below throws when the device is missing.
    ASSERT_EQ(world.audio().devices.count(42), 1u);
    EXPECT_EQ(world.audio().devices.at(42).mute, 0u);
    EXPECT_EQ(world.audio().devices.at(42).volume[1], 1.0f);
}

// What the world says after a script of world commands.
std::string facts(const sim::World& w) {
    // Puts all the yes/no facts and the known sounds on one line, so a single comparison also
    // catches a command that changes something it should leave alone.
    std::string s;
    s += std::string("trusted=") + (w.trusted() ? "yes" : "no");
    s += std::string(" tap-refuses=") + (w.taps_refused() ? "yes" : "no");
    s += std::string(" symbols=") + (w.has_symbols() ? "yes" : "no");
    s += std::string(" button=") + (w.has_button() ? "yes" : "no");
    s += std::string(" main=") + (w.on_main_thread() ? "yes" : "no");
    s += " sounds=";
    // The sounds come out in the order of this list, not of the script. The last three names are
    // not among the starting sounds: "Gong" shows up only when a script adds it, and "pop" checks
    // that case matters.
    for (const char* name : {"Pop", "Tink", "Funk", "Glass", "Ping", "Purr", "Submarine", "Bottle",
                             "Hero", "Blow", "None", "Gong", "pop"})
        if (w.has_sound(name)) s += std::string(name) + ",";
    return s;
}

// The expected text must match facts() to the letter, including the comma after the last sound.
struct WorldCase {
    std::string script;
    std::string facts;
};

// In the same order as the names probed in facts(). It must stay above WORLD_CASES, because
// objects in one source file are initialised in order of definition and the table builds its
// strings from this one.
const std::string ALL_SOUNDS = "Pop,Tink,Funk,Glass,Ping,Purr,Submarine,Bottle,Hero,Blow,";

// Each script starts again from the default world, so a row names only what it changes. "sounds"
// replaces the whole list: two names leave just those two, and no names leave silence.
const WorldCase WORLD_CASES[] = {
    {"", "trusted=yes tap-refuses=no symbols=yes button=yes main=yes sounds=" + ALL_SOUNDS},
    {"trusted no",
     "trusted=no tap-refuses=no symbols=yes button=yes main=yes sounds=" + ALL_SOUNDS},
    {"trusted no\ntrusted yes",
     "trusted=yes tap-refuses=no symbols=yes button=yes main=yes sounds=" + ALL_SOUNDS},
    {"tap-refuses yes",
     "trusted=yes tap-refuses=yes symbols=yes button=yes main=yes sounds=" + ALL_SOUNDS},
    {"no-symbols\nno-button\noff-main-thread",
     "trusted=yes tap-refuses=no symbols=no button=no main=no sounds=" + ALL_SOUNDS},
    {"sounds Glass Gong",
     "trusted=yes tap-refuses=no symbols=yes button=yes main=yes sounds=Glass,Gong,"},
    {"sounds", "trusted=yes tap-refuses=no symbols=yes button=yes main=yes sounds="},
};

TEST(SimParser, WorldCommandsSetTheFacts) {
    for (const WorldCase& c : WORLD_CASES) {
        SCOPED_TRACE(c.script);
        std::istringstream in(c.script);
        std::ostringstream out;
        sim::ScriptedWorld world(in, out, false);
        // start() reads on until the first event. These scripts hold none, so it applies them to
        // their end.
        world.start();
        EXPECT_EQ(facts(world), c.facts);
        EXPECT_EQ(out.str(), "");
    }
}

// Reading is lazy: world commands up to the first event make the starting world, the rest are
// applied as the loop reaches them.
TEST(SimParser, ReadsLazilyUpToEachEvent) {
    // Each world command sits on a known side of an event, so the checks below can tell when it
    // was read. start() applies "trusted no" and must go no further than "state".
    std::istringstream in("trusted no\nstate\ntrusted yes\ntap-refuses yes\nwait 1\nno-button\n");
    std::ostringstream out;
    sim::ScriptedWorld world(in, out, false);
    world.start();
    EXPECT_FALSE(world.trusted());
    EXPECT_EQ(describe(world.next_event()), "state");
    // "trusted yes" follows "state" in the script, so it must not have been applied when that
    // event is handed out.
    EXPECT_FALSE(world.trusted());
    EXPECT_EQ(describe(world.next_event()), "wait 1000000000");
    // On its way to the wait, the second call applied both commands that stand between the events;
    // "no-button" comes after the wait and is still unread.
    EXPECT_TRUE(world.trusted());
    EXPECT_TRUE(world.taps_refused());
    EXPECT_TRUE(world.has_button());
    // At the end of the input there is no event to return, but the trailing "no-button" is still
    // applied, as the next check shows.
    EXPECT_EQ(describe(world.next_event()), "-");
    EXPECT_FALSE(world.has_button());
    // Asking again after the end is allowed and gives the same answer.
    EXPECT_EQ(describe(world.next_event()), "-");
}

TEST(SimParser, TerminalGetsCommandListOnceAndPrompts) {
    std::istringstream in("trusted no\nstate\n");
    std::ostringstream out;
    sim::ScriptedWorld world(in, out, true);
    world.start();
    EXPECT_EQ(describe(world.next_event()), "state");
    EXPECT_EQ(describe(world.next_event()), "-");
    std::string expected;
    // The list is printed once, ahead of the first prompt, each line with the same prefix as the
    // rest of the simulator's output.
    for (const auto& line : sim::help_lines()) expected += "sim: " + line + "\n";
    // One prompt for each of the two lines and a third for the read that meets the end of the
    // input. The "state" event prints nothing here because it is only returned, never executed.
    expected += "> > > ";
    EXPECT_EQ(out.str(), expected);
}

// ---- The devices ----

constexpr AudioObjectPropertyAddress DEFAULT_INPUT{kAudioHardwarePropertyDefaultInputDevice,
                                                   kAudioObjectPropertyScopeGlobal, 0};
// Mute is asked for in the input scope on element 0, the device as a whole.
constexpr AudioObjectPropertyAddress MUTE{kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput,
                                          0};
// The index equals the element number, so VOLUME[e] is what a script calls vol0, vol1 or vol2: 0
// is the whole device, 1 and 2 are its channels.
constexpr AudioObjectPropertyAddress VOLUME[3] = {
    {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput, 0},
    {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput, 1},
    {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput, 2}};

Lines device_lines() {
    // Throws away what earlier calls printed, so the lines collected below belong to this snapshot
    // alone.
    sim::take_output();
    sim::print_state();
    Lines lines;
    for (auto& line : sim::take_output())
        if (line.rfind("sim: device", 0) == 0) lines.push_back(line);
    return lines;
}

// The properties device `id` answers to, as "mute vol1 vol2".
std::string properties(AudioObjectID id) {
    // Asks through the Core Audio call rather than the snapshot, so the two views of a device are
    // checked against each other. Each name is followed by a space, which is why the expected
    // strings end in one.
    std::string s;
    if (AudioObjectHasProperty(id, &MUTE) != 0) s += "mute ";
    for (int e = 0; e < 3; ++e)
        if (AudioObjectHasProperty(id, &VOLUME[e]) != 0) s += "vol" + std::to_string(e) + " ";
    return s;
}

std::pair<OSStatus, AudioObjectID> read_default() {
    // A value no script uses. If the read succeeded without writing an id, the comparison would
    // fail instead of passing as 0, which stands for no default device.
    AudioObjectID id = 12345;
    UInt32 size = sizeof id;
    // Object 1 is Core Audio's system object, which holds the default input device.
    const OSStatus status = AudioObjectGetPropertyData(1, &DEFAULT_INPUT, 0, nullptr, &size, &id);
    return {status, id};
}

// One script seen three ways: the printed snapshot, the properties device 42 answers to, and the
// system's reply about the default input.
struct DeviceCase {
    std::string script;
    Lines devices;           // the snapshot's device lines
    std::string properties;  // what device 42 answers to
    OSStatus default_status;
    AudioObjectID default_id;  // when the status is 0
};

// With no script there is one device, 42, the default, with mute and two channel volumes but no
// volume on element 0. The default is kept as an id: "default 9" takes the mark away from 42,
// removing 42 leaves 0, and defining 42 again does not restore it. With "system-refuses -66" the
// read fails although the snapshot still marks 42 as default.
const DeviceCase DEVICE_CASES[] = {
    {"", {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"}, "mute vol1 vol2 ", 0, 42},
    // Redefined from scratch: only the properties named.
    {"device 42", {"sim: device 42 default mute=- vol0=- vol1=- vol2=-"}, "", 0, 42},
    {"device 42 mute=1", {"sim: device 42 default mute=1 vol0=- vol1=- vol2=-"}, "mute ", 0, 42},
    {"device 42 vol0=0.25 vol2=0.65",
     {"sim: device 42 default mute=- vol0=0.25 vol1=- vol2=0.65"},
     "vol0 vol2 ",
     0,
     42},
    // Ids ascending, whatever the order of definition.
    {"device 700 mute=0\ndevice 7 vol1=0.5",
     {"sim: device 7 mute=- vol0=- vol1=0.5 vol2=-",
      "sim: device 42 default mute=0 vol0=- vol1=1 vol2=1",
      "sim: device 700 mute=0 vol0=- vol1=- vol2=-"},
     "mute vol1 vol2 ",
     0,
     42},
    {"device 9 mute=1\ndefault 9",
     {"sim: device 9 default mute=1 vol0=- vol1=- vol2=-",
      "sim: device 42 mute=0 vol0=- vol1=1 vol2=1"},
     "mute vol1 vol2 ",
     0,
     9},
    {"default 0", {"sim: device 42 mute=0 vol0=- vol1=1 vol2=1"}, "mute vol1 vol2 ", 0, 0},
    {"remove 42", {}, "", 0, 0},
    // Coming back does not make it the default again.
    {"remove 42\ndevice 42 mute=0", {"sim: device 42 mute=0 vol0=- vol1=- vol2=-"}, "mute ", 0, 0},
    {"device 9\nremove 9",
     {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"},
     "mute vol1 vol2 ",
     0,
     42},
    {"system-refuses -66",
     {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"},
     "mute vol1 vol2 ",
     -66,
     0},
    {"system-refuses -66\nsystem-refuses 0",
     {"sim: device 42 default mute=0 vol0=- vol1=1 vol2=1"},
     "mute vol1 vol2 ",
     0,
     42},
};

using SimDevices = SimFixture;

TEST_F(SimDevices, DefinedExactlyAsNamed) {
    for (const DeviceCase& c : DEVICE_CASES) {
        SCOPED_TRACE(c.script);
        // Starts a new world for each row, so devices defined or removed by the row before are
        // gone.
        world(c.script);
        EXPECT_THAT(device_lines(), ElementsAreArray(c.devices));
        EXPECT_EQ(properties(42), c.properties);
        const auto [status, id] = read_default();
        EXPECT_EQ(status, c.default_status);
        // The id means something only when the read succeeded, so rows with a refusal leave it
        // unchecked.
        if (status == 0) {
            EXPECT_EQ(id, c.default_id);
        }
    }
}

TEST_F(SimDevices, WritesRefuseWithTheChosenStatus) {
    // Device 42 refuses each property with a status of its own, so a mix-up between mute and the
    // two channels would show. The positive 7 checks that the sign is passed through. Device 43
    // has the same properties and refuses nothing.
    world(
        "device 42 mute=0 mute-refuses=-50 vol1=0.5 vol1-refuses=7 vol2=0.5 vol2-refuses=-9\n"
        "device 43 mute=0 vol1=0.5 vol2=0.5");
    const UInt32 on = 1;
    const Float32 quiet = 0.25f;
    EXPECT_EQ(AudioObjectSetPropertyData(42, &MUTE, 0, nullptr, sizeof on, &on), -50);
    EXPECT_EQ(AudioObjectSetPropertyData(42, &VOLUME[1], 0, nullptr, sizeof quiet, &quiet), 7);
    EXPECT_EQ(AudioObjectSetPropertyData(42, &VOLUME[2], 0, nullptr, sizeof quiet, &quiet), -9);
    EXPECT_EQ(AudioObjectSetPropertyData(43, &MUTE, 0, nullptr, sizeof on, &on), 0);
    EXPECT_EQ(AudioObjectSetPropertyData(43, &VOLUME[2], 0, nullptr, sizeof quiet, &quiet), 0);
    // A refused write changes nothing; an accepted one is what a read gives back.
    EXPECT_THAT(device_lines(),
                ElementsAre("sim: device 42 default mute=0 vol0=- vol1=0.5 vol2=0.5",
                            "sim: device 43 mute=1 vol0=- vol1=0.5 vol2=0.25"));
    // Reads back through the API, not just the snapshot. 0.25 is exact in binary, so the plain
    // equality test below holds.
    Float32 read = 0;
    UInt32 size = sizeof read;
    EXPECT_EQ(AudioObjectGetPropertyData(43, &VOLUME[2], 0, nullptr, &size, &read), 0);
    EXPECT_EQ(read, 0.25f);
    // Properties a device lacks, and devices that do not exist, answer with an error.
    EXPECT_NE(AudioObjectSetPropertyData(43, &VOLUME[0], 0, nullptr, sizeof quiet, &quiet), 0);
    // No script line defines device 44, so both writing and reading must fail. The read passes a
    // Float32 buffer for mute, which has the same four bytes as a UInt32; only the status is
    // looked at.
    EXPECT_NE(AudioObjectSetPropertyData(44, &MUTE, 0, nullptr, sizeof on, &on), 0);
    EXPECT_NE(AudioObjectGetPropertyData(44, &MUTE, 0, nullptr, &size, &read), 0);
}

// ---- Numbers ----

TEST(SimNumbers, ShortestPositionalText) {
    // The text is the shortest that reads back as the same float, never with an exponent.
    // 0.123456789f prints as 0.12345679, because a float cannot hold the last digit, and 1e-7f is
    // written out in full.
    const std::pair<float, const char*> floats[] = {
        {1.0f, "1"},
        {0.0f, "0"},
        {0.65f, "0.65"},
        {2.5f, "2.5"},
        {0.3f, "0.3"},
        {0.1f, "0.1"},
        {0.123456789f, "0.12345679"},
        {1e6f, "1000000"},
        {0.0001f, "0.0001"},
        {1e-7f, "0.0000001"},
        {-0.5f, "-0.5"},
    };
    for (const auto& [value, text] : floats) EXPECT_EQ(sim::format_float(value), text);
    // The double version follows the same rule. 1e21 lies beyond the range of a 64-bit integer, so
    // it cannot be printed by converting to one first.
    EXPECT_EQ(sim::format_number(0.65), "0.65");
    EXPECT_EQ(sim::format_number(1e21), "1000000000000000000000");
    // Whole nanoseconds in, seconds out, with trailing zeros and a bare point dropped:
    // 2'500'000'000 gives "2.5", and 1 needs all nine decimals.
    const std::pair<int64_t, const char*> times[] = {
        {0, "0"},
        {2'000'000'000, "2"},
        {2'500'000'000, "2.5"},
        {1, "0.000000001"},
        {100'000'000, "0.1"},
        {1'000'000'000'000'000, "1000000"},
        {-1'500'000'000, "-1.5"},
    };
    for (const auto& [nanos, text] : times) EXPECT_EQ(sim::format_seconds(nanos), text);
}

// ---- The snapshot ----

using SimSnapshot = SimFixture;

TEST_F(SimSnapshot, WithoutStatusItem) {
    // With no status item the icon is "-" and there are no menu lines, but the other sections
    // still appear. Trust is not part of the snapshot, so "trusted no" leaves no trace in it.
    world("device 7 vol1=0.65\ntrusted no");
    sim::print_state();
    EXPECT_THAT(output(), ElementsAre("sim: icon -", "sim: device 7 mute=- vol0=- vol1=0.65 vol2=-",
                                      "sim: device 42 default mute=0 vol0=- vol1=1 vol2=1",
                                      "sim: tap none", "sim: timers 0", "sim: time 0"));
}

appkit::String text(const char* s) {
    return appkit::String::with_utf8(s);
}

TEST_F(SimSnapshot, MenuDevicesTapTimersAndTimeInOrder) {
    const auto bar = appkit::StatusBar::system();
    // The status bar returns an object the caller does not own, so it is retained here. Objects
    // from make() are already owned and are adopted instead.
    auto item = objc::Ref<appkit::StatusItem>::retain(bar.status_item(-1.0));
    const appkit::Image image = appkit::Image::system_symbol(text("mic.fill"), text("live"));
    item->button().set_image(image);
    // Setting an image is reported at once. Taking the output here also keeps that line out of the
    // snapshot compared later.
    EXPECT_THAT(output(), ElementsAre("sim: image mic.fill"));

    auto menu = objc::Ref<appkit::Menu>::adopt(appkit::Menu::make());
    auto sub = objc::Ref<appkit::Menu>::adopt(appkit::Menu::make());
    // Nothing implements this selector, which is fine because it is never sent: no item is clicked
    // and the timer does not come due.
    SEL act = sel_registerName("act:");
    auto a = objc::Ref<appkit::MenuItem>::adopt(appkit::MenuItem::make(text("A b"), act, text("")));
    a->set_state(1);
    auto b = objc::Ref<appkit::MenuItem>::adopt(appkit::MenuItem::make(text("B"), act, text("")));
    auto c = objc::Ref<appkit::MenuItem>::adopt(appkit::MenuItem::make(text("C"), act, text("")));
    c->set_state(1);
    sub->add_item(b.get());
    sub->add_item(c.get());
    // An item that only opens a submenu has no action. The snapshot prints it as "submenu" without
    // an on/off state and lists its children under the path "Sub > ...", the form a click command
    // uses.
    auto root =
        objc::Ref<appkit::MenuItem>::adopt(appkit::MenuItem::make(text("Sub"), nullptr, text("")));
    root->set_submenu(sub.get());
    auto last =
        objc::Ref<appkit::MenuItem>::adopt(appkit::MenuItem::make(text("Z"), act, text("")));
    menu->add_item(a.get());
    menu->add_item(appkit::MenuItem::separator());
    menu->add_item(root.get());
    menu->add_item(last.get());
    item->set_menu(menu.get());

    // A tap, and a timer on the virtual clock.
    static CGEventRef (*const pass)(CGEventTapProxy, CGEventType, CGEventRef, void*) =
        [](CGEventTapProxy, CGEventType, CGEventRef e, void*) { return e; };
    // 0x1400 is bit 10 plus bit 12, key down and flags changed. The tap is never attached to a run
    // loop, yet the snapshot calls it enabled: the two are separate conditions.
    ASSERT_NE(CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                               0x1400, pass, nullptr),
              nullptr);
    (void)appkit::Timer::scheduled(10.0, menu.get(), act, {}, true);
    // Moves the virtual clock without real waiting. 2.5 seconds is short of the 10 second
    // interval, so the timer is still counted and nothing fires.
    sim::execute(sim::Wait{2'500'000'000});

    sim::print_state();
    EXPECT_THAT(output(), ElementsAre("sim: icon mic.fill", "sim: item A b = on", "sim: separator",
                                      "sim: submenu Sub", "sim: item Sub > B = off",
                                      "sim: item Sub > C = on", "sim: item Z = off",
                                      "sim: device 42 default mute=0 vol0=- vol1=1 vol2=1",
                                      "sim: tap enabled", "sim: timers 1", "sim: time 2.5"));

    // An empty image clears the icon, which is reported at once and also shows in the next
    // snapshot.
    item->button().set_image({});
    sim::print_state();
    // Kept in a variable because taking the output empties it and two checks need the same lines.
    const Lines after = output();
    EXPECT_THAT(after, ::testing::Contains("sim: image -"));
    EXPECT_THAT(after, ::testing::Contains("sim: icon -"));
}

// ---- Timers ----

struct Fire {
    std::string name;
    int64_t at;
};
// These are globals because a method added through the Objective-C runtime is a plain function
// with no captured state. The test fills and clears them for each case.
std::vector<std::string> FIRES;
// Keyed by raw address without owning the target, so entries must be removed before a later object
// can be given the same address.
std::map<id, std::string> TARGET_NAMES;
std::map<id, int> STOP_AFTER;  // ticks after which a target invalidates its timer

void on_fire(id self, SEL, id timer) {
    // Records the virtual time during the tick, not the end of the wait. A single wait of 7
    // seconds must therefore log A@2, A@4 and A@6 rather than three entries at 7.
    FIRES.push_back(TARGET_NAMES[self] + "@" + sim::format_seconds(sim::now_nanoseconds()));
    auto stop = STOP_AFTER.find(self);
    // Counts down to the target's last tick: with 2, the first tick leaves 1 and the second
    // reaches 0 and invalidates the timer from inside its own callback. The target outlives this
    // because the test holds a reference of its own.
    if (stop != STOP_AFTER.end() && --stop->second == 0) appkit::Timer{timer}.invalidate();
}

Class target_class() {
    // A class name can be registered only once per process, so the static initialiser builds the
    // class on the first call and later calls reuse it.
    static const Class cls = [] {
        Class c = objc_allocateClassPair(objc::cls().NSObject, "SimTestTimerTarget", 0);
        // The type string "v@:@" says void, self, selector and one object; it must agree with the
        // signature of on_fire.
        class_addMethod(c, sel_registerName("fire:"),
                        reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(&on_fire)), "v@:@");
        objc_registerClassPair(c);
        return c;
    }();
    return cls;
}

objc::Ref<appkit::Object> make_target() {
    // alloc and init give an owned object and adopt() takes it over without a further retain, so
    // the count starts at 1. The retain count check in the timer test relies on that.
    id raw = objc::send<id()>(objc::as_id(target_class()), objc::sel().alloc);
    return objc::Ref<appkit::Object>::adopt({objc::send<id()>(raw, objc::sel().init)});
}

struct TimerSpec {
    std::string name;
    double interval;
    bool repeats;
    int stop_after;  // 0: never invalidated by its target
};

struct TimerCase {
    const char* name;
    std::vector<TimerSpec> timers;
    std::vector<int64_t> waits;  // nanoseconds
    Lines fires;
    // Also read as a position: the test takes the first valid_after timers to be the ones still
    // running, so a case must list the surviving timers first.
    size_t valid_after;
};

// One second in whole nanoseconds. Waits are built from it with integer arithmetic, so S / 10 is
// exact.
constexpr int64_t S = 1'000'000'000;

// The sums show the rules. Six waits of 0.1 s reach 0.3 and 0.6 exactly, where adding up
// floating-point tenths could fall just short. With intervals 2 and 3 both timers are due at 6,
// and A goes first because it was scheduled first. An interval of 0 is taken as 0.0001 s.
const TimerCase TIMER_CASES[] = {
    {"OncePerElapsedInterval", {{"A", 2.0, true, 0}}, {7 * S}, {"A@2", "A@4", "A@6"}, 1},
    {"CarriesOnAcrossWaits", {{"A", 2.0, true, 0}}, {3 * S, 3 * S}, {"A@2", "A@4", "A@6"}, 1},
    {"DueAtTheNewTimeFires", {{"A", 2.0, true, 0}}, {2 * S}, {"A@2"}, 1},
    {"NothingDueNothingFires", {{"A", 2.0, true, 0}}, {0, S}, {}, 1},
    {"SmallWaitsAddUpExactly",
     {{"A", 0.3, true, 0}},
     {S / 10, S / 10, S / 10, S / 10, S / 10, S / 10},
     {"A@0.3", "A@0.6"},
     1},
    {"TimeOrderTiesByScheduling",
     {{"A", 2.0, true, 0}, {"B", 3.0, true, 0}},
     {6 * S},
     {"A@2", "B@3", "A@4", "A@6", "B@6"},
     2},
    {"OneShotFiresOnce", {{"A", 1.0, false, 0}}, {5 * S}, {"A@1"}, 0},
    {"InvalidatedFromItsOwnTick", {{"A", 1.0, true, 2}}, {10 * S}, {"A@1", "A@2"}, 0},
    {"NonPositiveIntervalIsATenthOfAMillisecond", {{"A", 0.0, false, 0}}, {S}, {"A@0.0001"}, 0},
};

using SimTimers = SimFixture;

TEST_F(SimTimers, FireInTimeOrderOncePerInterval) {
    for (const TimerCase& c : TIMER_CASES) {
        SCOPED_TRACE(c.name);
        // A new world starts with no timers and the clock at 0, which the counts and the total
        // below depend on.
        world("");
        FIRES.clear();
        std::vector<objc::Ref<appkit::Object>> targets;
        for (const TimerSpec& t : c.timers) {
            targets.push_back(make_target());
            TARGET_NAMES[targets.back().get().ptr] = t.name;
            if (t.stop_after > 0) STOP_AFTER[targets.back().get().ptr] = t.stop_after;
            (void)appkit::Timer::scheduled(t.interval, targets.back().get(),
                                           sel_registerName("fire:"), {}, t.repeats);
        }
        // Counted before any time passes: scheduling alone makes a timer valid, even one with an
        // interval of 0.
        EXPECT_EQ(sim::valid_timers(), c.timers.size());
        int64_t total = 0;
        for (int64_t wait : c.waits) {
            sim::execute(sim::Wait{wait});
            total += wait;
        }
        EXPECT_THAT(FIRES, ElementsAreArray(c.fires));
        EXPECT_EQ(sim::valid_timers(), c.valid_after);
        // The clock ends at the exact sum of the waits, whether or not a timer fired on the way.
        EXPECT_EQ(sim::now_nanoseconds(), total);
        // A timer keeps its target until it is invalidated.
        for (size_t i = 0; i < targets.size(); ++i) {
            // One reference is the vector's and a valid timer adds another, hence 2 while it runs.
            // A one-shot timer that has fired or a timer that was invalidated has let go, which
            // leaves 1.
            EXPECT_EQ(sim::retain_count(targets[i].get().ptr), c.valid_after > i ? 2 : 1);
        }
        // Done while the targets are still alive. Once they are freed, a target of the next case
        // could have the same address and inherit an old name or stop count.
        TARGET_NAMES.clear();
        STOP_AFTER.clear();
    }
}

// ---- Taps ----

std::vector<CGEventType> SEEN;

CGEventRef record_event(CGEventTapProxy, CGEventType type, CGEventRef event, void*) {
    // Notes only the type and hands the same event back, since the simulator aborts when a
    // callback returns anything else.
    SEEN.push_back(type);
    return event;
}

CGEventRef alter_event(CGEventTapProxy, CGEventType, CGEventRef, void*) {
    // To the real system a null result from an active tap means the event is dropped; here it
    // serves to set off the abort.
    return nullptr;
}

constexpr CGEventType KEY_DOWN = kCGEventKeyDown, KEY_UP = kCGEventKeyUp,
                      FLAGS_CHANGED = kCGEventFlagsChanged;
// Not key events but notices that the tap has been switched off. They reach the callback without
// being selected in the mask.
constexpr CGEventType BY_TIMEOUT = kCGEventTapDisabledByTimeout,
                      BY_USER_INPUT = kCGEventTapDisabledByUserInput;
// A type no tap of the program selects (left mouse down).
constexpr auto MOUSE_DOWN = static_cast<CGEventType>(1);
// The tap every test here makes: where and how the program makes its own.
CFMachPortRef make_tap(CGEventMask mask, CGEventTapCallBack callback) {
    // The default option makes an active tap, one whose return value matters, as opposed to a
    // listen-only tap.
    return CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                            mask, callback, nullptr);
}

// How a tap is set up, the events sent to it, the types its callback must see in order, and the
// state it is left in.
struct TapCase {
    const char* name;
    std::string world;
    CGEventMask mask;
    bool attach;
    bool enabled;  // after attaching, the program's CGEventTapEnable
    std::vector<CGEventType> events;
    std::vector<CGEventType> seen;
    sim::TapState after;
};

// Delivery needs a tap that exists, is attached, is enabled and selects the type. 0x1400 lets
// through key down and flags changed but not key up, which is bit 11. A disable notice stops a tap
// only if it could be delivered: the unattached tap stays Enabled after a timeout, and one the
// program switched off hears nothing. A refused tap ends as None whatever the attach and enabled
// columns say.
const TapCase TAP_CASES[] = {
    {"SelectedTypesOnly",
     "",
     0x1400,
     true,
     true,
     {KEY_DOWN, KEY_UP, FLAGS_CHANGED, MOUSE_DOWN},
     {KEY_DOWN, FLAGS_CHANGED},
     sim::TapState::Enabled},
    {"KeyUpWhenSelected",
     "",
     1u << KEY_UP,
     true,
     true,
     {KEY_DOWN, KEY_UP},
     {KEY_UP},
     sim::TapState::Enabled},
    {"NotAttached", "", 0x1400, false, true, {KEY_DOWN, BY_TIMEOUT}, {}, sim::TapState::Enabled},
    {"DisabledByTheProgram",
     "",
     0x1400,
     true,
     false,
     {KEY_DOWN, BY_TIMEOUT, BY_USER_INPUT},
     {},
     sim::TapState::Disabled},
    // The system disables a running tap and says so once; after that nothing arrives.
    {"DisabledByTheSystem",
     "",
     0x1400,
     true,
     true,
     {BY_USER_INPUT, KEY_DOWN, BY_TIMEOUT},
     {BY_USER_INPUT},
     sim::TapState::Disabled},
    {"NotTrusted", "trusted no", 0x1400, true, true, {KEY_DOWN}, {}, sim::TapState::None},
    {"Refused", "tap-refuses yes", 0x1400, true, true, {KEY_DOWN}, {}, sim::TapState::None},
    // As Apple documents for a process that may not see key events: the key-down bit goes, the
    // tap sees the rest; a mask of key-downs alone is empty then, and refused.
    {"ReducedWhenNotTrusted",
     "trusted no\nuntrusted-taps reduced",
     0x1400,
     true,
     true,
     {KEY_DOWN, FLAGS_CHANGED},
     {FLAGS_CHANGED},
     sim::TapState::Enabled},
    {"ReducedToNothing",
     "trusted no\nuntrusted-taps reduced",
     1u << KEY_DOWN,
     true,
     true,
     {KEY_DOWN},
     {},
     sim::TapState::None},
    {"ReducedStillRefusable",
     "trusted no\nuntrusted-taps reduced\ntap-refuses yes",
     0x1400,
     true,
     true,
     {FLAGS_CHANGED},
     {},
     sim::TapState::None},
};

using SimTaps = SimFixture;

TEST_F(SimTaps, DeliveredOnlyToAnAttachedEnabledTapSelectingTheType) {
    for (const TapCase& c : TAP_CASES) {
        SCOPED_TRACE(c.name);
        world(c.world);
        SEEN.clear();
        // No tap yet: events pass by unseen.
        sim::execute(sim::TapEvent{KEY_DOWN});
        CFMachPortRef tap = make_tap(c.mask, &record_event);
        // A request is logged even when it is refused, and the event sent before the tap existed
        // must not count as one.
        ASSERT_EQ(sim::tap_requests().size(), 1u);
        // The log keeps the mask as asked for. In the reduced cases the tap loses its key-down
        // bit, but the logged mask is still the full one.
        EXPECT_EQ(sim::tap_requests()[0].mask, c.mask);
        EXPECT_EQ(sim::tap_requests()[0].created, tap != nullptr);
        // Refused cases have no tap to attach or enable. Their events are still sent and must go
        // unseen.
        if (tap != nullptr) {
            CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(nullptr, tap, 0);
            if (c.attach) CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
            // Called with false as well as true: a new tap starts out enabled, as the snapshot
            // test shows, so switching it off takes an explicit call.
            CGEventTapEnable(tap, c.enabled);
        }
        for (CGEventType type : c.events) sim::execute(sim::TapEvent{type});
        EXPECT_THAT(SEEN, ElementsAreArray(c.seen));
        EXPECT_EQ(sim::tap_state(), c.after);
    }
}

TEST_F(SimTaps, EventFieldsReachTheCallback) {
    // Static so that the lambda below can write to it without a capture; only a lambda without
    // captures converts to the C callback type.
    static sim::TapEvent got;
    CFMachPortRef tap =
        make_tap(0x1400, [](CGEventTapProxy, CGEventType type, CGEventRef event, void*) {
            got = {type, CGEventGetFlags(event),
                   CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode),
                   CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat)};
            return event;
        });
    CFRunLoopAddSource(CFRunLoopGetCurrent(), CFMachPortCreateRunLoopSource(nullptr, tap, 0),
                       kCFRunLoopCommonModes);
    // Each field has a different value, so fields swapped on the way to the callback would be
    // noticed.
    sim::execute(sim::TapEvent{KEY_DOWN, 0x20100, 105, 1});
    EXPECT_EQ(got.type, KEY_DOWN);
    EXPECT_EQ(got.flags, 0x20100u);
    EXPECT_EQ(got.keycode, 105);
    EXPECT_EQ(got.autorepeat, 1);
}

TEST_F(SimTaps, ANewWorldForgetsTheTap) {
    CFMachPortRef tap = make_tap(0x1400, &record_event);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), CFMachPortCreateRunLoopSource(nullptr, tap, 0),
                       kCFRunLoopCommonModes);
    // The first tap was attached and would have seen the key. Replacing the world has to remove
    // it, not merely disable it, so the state afterwards is None.
    world("");
    SEEN.clear();
    sim::execute(sim::TapEvent{KEY_DOWN});
    EXPECT_THAT(SEEN, IsEmpty());
    EXPECT_EQ(sim::tap_state(), sim::TapState::None);
}

using SimTapsDeathTest = SimFixture;

TEST_F(SimTapsDeathTest, AlteredEventAborts) {
    // The statement runs in a child process, so the abort does not end the test run and the tap
    // made there does not exist in the parent.
    EXPECT_EXIT(
        {
            CFMachPortRef tap = make_tap(0x1400, &alter_event);
            CFRunLoopAddSource(CFRunLoopGetCurrent(),
                               CFMachPortCreateRunLoopSource(nullptr, tap, 0),
                               kCFRunLoopCommonModes);
            sim::execute(sim::TapEvent{KEY_DOWN});
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

// ---- Menu commands ----

std::vector<std::string> PICKED;

void on_pick(id, SEL, id sender) {
    // A send without a title passes a nil sender, which must be noted before a title is asked for.
    // An empty title is recorded as "", so the two stay apart.
    PICKED.push_back(sender == nullptr ? "nil" : appkit::MenuItem{sender}.title().utf8());
}

Class action_class() {
    // Built once and reused, as for the timer target. The class name has to differ from that one,
    // because names are shared across the process.
    static const Class cls = [] {
        Class c = objc_allocateClassPair(objc::cls().NSObject, "SimTestActionTarget", 0);
        class_addMethod(c, sel_registerName("pick:"),
                        reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(&on_pick)), "v@:@");
        objc_registerClassPair(c);
        return c;
    }();
    return cls;
}

struct MenuCase {
    std::string command;
    Lines picked;
    Lines out;
};

// The menu is built in the test: A, a separator, Sub with the child "B c", and Plain. A click must
// end on an item with an action, so Sub and Plain fail like an unknown title; going below A fails
// because it has no submenu. Titles match with case. "send pick: Hello there" works although no
// item has that title.
const MenuCase MENU_CASES[] = {
    {"click A", {"A"}, {}},
    {"click Sub > B c", {"B c"}, {}},
    {"click Sub", {}, {"sim: no such item"}},
    {"click Plain", {}, {"sim: no such item"}},
    {"click Nope", {}, {"sim: no such item"}},
    {"click A > B c", {}, {"sim: no such item"}},
    {"click Sub > B c > D", {}, {"sim: no such item"}},
    {"click Sub > Nope", {}, {"sim: no such item"}},
    {"click a", {}, {"sim: no such item"}},
    {"send pick:", {"nil"}, {}},
    {"send pick: Hello there", {"Hello there"}, {}},
    {"send pick: ", {""}, {}},
    {"send nope:", {}, {"sim: not understood: nope:"}},
};

using SimMenus = SimFixture;

TEST_F(SimMenus, ClickFollowsTitlesAndSendUsesTheItemsTarget) {
    // AppKit menu items do not retain their target, so this reference has to keep it alive until
    // the last command has run.
    auto target = objc::Ref<appkit::Object>::adopt({objc::send<id()>(
        objc::send<id()>(objc::as_id(action_class()), objc::sel().alloc), objc::sel().init)});
    SEL pick = sel_registerName("pick:");
    auto item = objc::Ref<appkit::StatusItem>::retain(appkit::StatusBar::system().status_item(-1));
    auto menu = objc::Ref<appkit::Menu>::adopt(appkit::Menu::make());
    auto sub = objc::Ref<appkit::Menu>::adopt(appkit::Menu::make());
    // Gives an item a target only when it has an action, and returns it so that a submenu can be
    // attached. The local reference may go because the menu keeps its items.
    const auto add = [&](appkit::Menu m, const char* title, SEL action) {
        auto i = objc::Ref<appkit::MenuItem>::adopt(
            appkit::MenuItem::make(text(title), action, text("")));
        if (action != nullptr) i->set_target(target.get());
        m.add_item(i.get());
        return i;
    };
    add(menu.get(), "A", pick);
    menu->add_item(appkit::MenuItem::separator());
    add(menu.get(), "Sub", nullptr)->set_submenu(sub.get());
    add(sub.get(), "B c", pick);
    add(menu.get(), "Plain", nullptr);
    item->set_menu(menu.get());

    for (const MenuCase& c : MENU_CASES) {
        SCOPED_TRACE(c.command);
        std::istringstream in;
        std::ostringstream parse_out;
        // Used only to turn the text into an event, so each command is tested from its written
        // form to its effect.
        sim::ScriptedWorld parser(in, parse_out, false);
        const auto event = parser.apply(c.command);
        // Stops before *event is read, which would be undefined on an empty optional.
        ASSERT_TRUE(event.has_value());
        PICKED.clear();
        // Drops anything printed so far, so the final check sees what this one command wrote.
        output();
        sim::execute(*event);
        EXPECT_THAT(PICKED, ElementsAreArray(c.picked));
        EXPECT_THAT(output(), ElementsAreArray(c.out));
    }
}

// ---- Sounds ----

using SimSounds = SimFixture;

TEST_F(SimSounds, PlayIsObservedWithItsVolume) {
    world("sounds Glass");
    EXPECT_FALSE(appkit::Sound::named(text("Pop")));
    const appkit::Sound glass = appkit::Sound::named(text("Glass"));
    ASSERT_TRUE(glass);
    // The same name gives the same object, so the volume and the playing state belong to the name
    // and not to each lookup.
    EXPECT_EQ(appkit::Sound::named(text("Glass")).ptr, glass.ptr);
    glass.set_volume(0.65f);
    EXPECT_TRUE(glass.play());
    // Still playing: nothing starts; stopping first restarts it.
    EXPECT_FALSE(glass.play());
    // stop() returns true because the sound was playing. After it the next play() starts again
    // with the volume set earlier.
    EXPECT_TRUE(glass.stop());
    EXPECT_TRUE(glass.play());
    // Two lines for three calls to play(): the one refused while the sound was playing prints
    // nothing, and neither does stop().
    EXPECT_THAT(output(), ElementsAre("sim: play Glass 0.65", "sim: play Glass 0.65"));
}

TEST_F(SimSounds, ANewWorldDecidesWhichSoundsExist) {
    // Looked up before the world changes, so a sound remembered from this lookup would be caught
    // by the check at the end.
    ASSERT_TRUE(appkit::Sound::named(text("Pop")));
    world("sounds");
    EXPECT_FALSE(appkit::Sound::named(text("Pop")));
}

}  // namespace
}  // namespace vornik
