// Faults end to end: the built program against a world that misbehaves (a file system that
// refuses, a damaged file, devices that vanish or refuse, a tap the system keeps disabling,
// Accessibility that comes and goes, hand-off programs that are missing, fail or hang) and a
// long stream of menu choices and key presses. Each run must end normally, with exactly the
// lines the program owes and nothing else.
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"

namespace vornik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string TAP_LIVE = "[tap] installed \xE2\x80\x94 hotkey is live";
const std::string TAP_AGAIN = "[tap] re-enabled after disable event";
const std::string NO_ACCESS_YET =
    "\xE2\x9A\xA0\xEF\xB8\x8F  Accessibility not granted yet \xE2\x80\x94 opening the settings "
    "pane.";
const std::string RUNNING_LINE = "\xE2\x9C\x85 Vornik running in the menu bar.";
const std::string PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

std::string mute_failure(long long code) {
    return "[mute] failed (OSStatus " + std::to_string(code) +
           ") \xE2\x80\x94 is an input device present?";
}

std::string written(std::string_view mode, std::string_view hotkey, std::string_view sound,
                    std::string_view volume) {
    return "mode=" + std::string(mode) + "\nhotkey=" + std::string(hotkey) +
           "\nsound=" + std::string(sound) + "\nvolume=" + std::string(volume) + "\n";
}

// Everything under `top` as "path kind [content]", not following symbolic links, so that a
// run can be shown to have left a file system exactly as it found it.
std::vector<std::string> tree(const fs::path& top) {
    std::vector<std::string> lines;
    auto describe = [&](const fs::path& p) {
        const fs::file_status s = fs::symlink_status(p);
        std::string line = p.lexically_relative(top.parent_path()).string();
        if (fs::is_symlink(s)) {
            line += " -> " + fs::read_symlink(p).string();
        } else if (fs::is_directory(s)) {
            line += "/";
        } else if (fs::is_regular_file(s)) {
            line += " = " + read_file(p);
        } else {
            line += " ?";
        }
        lines.push_back(line);
    };
    describe(top);
    if (fs::is_directory(fs::symlink_status(top))) {
        for (const auto& entry : fs::recursive_directory_iterator(top)) describe(entry.path());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class E2eFaultTest : public E2eTest {
  protected:
    void TearDown() override {
        // Stand-ins that hang were started by the program and outlive it; end them by pid.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(calls_, ec)) {
            const std::string ext = entry.path().extension().string();
            if (ext.size() > 1 && ext != ".tmp") {
                const long pid = std::atol(ext.c_str() + 1);
                if (pid > 0 && hanging_) kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        // HOME may have been replaced by a link or a file; the base class expects a folder.
        if (!fs::is_directory(fs::symlink_status(home_, ec))) {
            fs::remove(home_, ec);
            fs::create_directories(home_, ec);
        }
        E2eTest::TearDown();
    }

    bool hanging_ = false;
};

// ---------------------------------------------------------------------------------------
// The file system refuses the configuration file.

struct PlaceCase {
    const char* name;
    std::function<void(const fs::path& home)> block;
};

class E2eFaultConfigPlace : public E2eFaultTest, public ::testing::WithParamInterface<PlaceCase> {};

// The menu and the hotkey work as always; every save fails silently and the obstacle stays.
TEST_P(E2eFaultConfigPlace, SavesFailSilentlyAndEverythingElseWorks) {
    GetParam().block(home_);
    const std::vector<std::string> before = tree(home_);

    const RunResult r =
        run("click Sound > Glass\n"
            "click Volume > Low\n"
            "click Toggle Key > F13\n"
            "click Toggle \xC2\xB7 live by default\n"
            "press f13\n"
            "release f13\n");

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre(TAP_LIVE, RUNNING_LINE));
    EXPECT_THAT(r.out_lines(),
                ElementsAre("sim: image mic.fill", "sim: image mic.slash.fill", "sim: play Glass 1",
                            "sim: play Glass 0.3", "sim: image mic.fill",
                            "sim: image mic.slash.fill", "sim: play Glass 0.3"));
    EXPECT_EQ(tree(home_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, E2eFaultConfigPlace,
    ::testing::Values(
        // Permission bits do not stop root, so unwritable places are made of other things.
        PlaceCase{"HomeIsAPlainFile",
                  [](const fs::path& home) {
                      fs::remove_all(home);
                      write_file(home, "not a folder");
                  }},
        PlaceCase{"HomeLeadsIntoProc",
                  [](const fs::path& home) {
                      fs::remove_all(home);
                      fs::create_directory_symlink("/proc", home);
                  }},
        PlaceCase{"LibraryIsAPlainFile",
                  [](const fs::path& home) { write_file(home / "Library", "x"); }},
        PlaceCase{"ApplicationSupportLinksToItself",
                  [](const fs::path& home) {
                      fs::create_directories(home / "Library");
                      fs::create_directory_symlink("Application Support",
                                                   home / "Library/Application Support");
                  }},
        PlaceCase{"VornikFolderIsAPlainFile",
                  [](const fs::path& home) {
                      write_file(home / "Library/Application Support/Vornik", "x");
                  }},
        PlaceCase{"ConfigIsAFolder",
                  [](const fs::path& home) {
                      fs::create_directories(home / "Library/Application Support/Vornik/config");
                      write_file(home / "Library/Application Support/Vornik/config/inside", "y");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A damaged or odd configuration file.

struct ContentCase {
    const char* name;
    std::function<std::string()> content;
    std::string rewritten;  // what the start-up save leaves
    const char* icon;       // the start mode as applied
};

class E2eFaultConfigContent : public E2eFaultTest,
                              public ::testing::WithParamInterface<ContentCase> {};

TEST_P(E2eFaultConfigContent, ReadSilentlyAndRewrittenInTheFourLineForm) {
    write_config(GetParam().content());
    const RunResult r = run("state\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre(TAP_LIVE, RUNNING_LINE));
    EXPECT_THAT(r.out_starting("sim: icon"),
                ElementsAre(std::string("sim: icon ") + GetParam().icon));
    EXPECT_EQ(config(), GetParam().rewritten);
}

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    // At least one byte that can never be UTF-8.
    bytes[size / 2] = '\xFF';
    return bytes;
}

constexpr size_t MB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Files, E2eFaultConfigContent,
    ::testing::Values(
        ContentCase{"HugeWithTheChoicesAtTheEnd",
                    [] {
                        std::string text;
                        text.reserve(20 * MB + 64);
                        while (text.size() < 20 * MB) text += "colour=red\n";
                        return text + "mode=live_default\nvolume=0.5\nsound=Tink\n";
                    },
                    written("live_default", "fn", "Tink", "0.5"), "mic.fill"},
        ContentCase{"HugeSingleLine",
                    [] { return "mode=live_default\n" + std::string(20 * MB, 'z'); },
                    written("live_default", "fn", "Pop", "1"), "mic.fill"},
        ContentCase{"HugeWithOneBadByteAtTheEnd",
                    [] {
                        std::string text = "mode=live_default\nhotkey=f13\n";
                        text.append(20 * MB, ' ');
                        return text + "\xC0\n";
                    },
                    written("muted_default", "fn", "Pop", "1"), "mic.slash.fill"},
        ContentCase{"RandomBinary", [] { return random_bytes(64 * 1024, 7); },
                    written("muted_default", "fn", "Pop", "1"), "mic.slash.fill"},
        ContentCase{"ValidChoicesAfterBinary",
                    [] { return random_bytes(4096, 11) + "\nmode=live_default\n"; },
                    written("muted_default", "fn", "Pop", "1"), "mic.slash.fill"},
        // NUL is valid UTF-8: the name is kept, names no system sound, and is written back.
        ContentCase{"NulInsideTheSoundName",
                    [] {
                        static constexpr char TEXT[] =
                            "mode=live_default\nsound=Gl\0ass\nhotkey=f14\n";
                        return std::string(TEXT, sizeof TEXT - 1);
                    },
                    written("live_default", "f14", std::string("Gl\0ass", 6), "1"), "mic.fill"},
        ContentCase{"ControlCharactersAndUnknownHotkey",
                    [] {
                        return std::string(
                            "\x01\x02=\x03\nhotkey=\x7F\nvolume=\t0.65\x0B\n"
                            "mode=live_default\x1B\n");
                    },
                    written("muted_default", "fn", "Pop", "0.65"), "mic.slash.fill"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The input device: gone, back, replaced, refusing.

using E2eFaultDevice = E2eFaultTest;

TEST_F(E2eFaultDevice, DisappearsAndReappearsBetweenPresses) {
    const RunResult r =
        run("press fn\nrelease fn\n"  // unmutes
            "remove 42\n"
            "press fn\nrelease fn\n"  // no device
            "device 42 mute=1\n"
            "press fn\nrelease fn\n"  // back, but not the default yet
            "default 42\n"
            "press fn\nrelease fn\n"  // mutes
            "press fn\nrelease fn\n"  // unmutes
            "state\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(),
                ElementsAre(TAP_LIVE, RUNNING_LINE, mute_failure(-1), mute_failure(-1)));
    EXPECT_THAT(r.out_starting("sim: image"),
                ElementsAre("sim: image mic.fill", "sim: image mic.slash.fill",
                            "sim: image mic.fill", "sim: image mic.fill", "sim: image mic.fill",
                            "sim: image mic.slash.fill", "sim: image mic.fill"));
    EXPECT_EQ(r.out_starting("sim: play").size(), 3u);
    EXPECT_THAT(r.out_starting("sim: device"),
                ElementsAre("sim: device 42 default mute=0 vol0=- vol1=- vol2=-"));
    EXPECT_EQ(config(), written("muted_default", "fn", "Pop", "1"));
}

// The volume saved by a fallback mute goes to whichever device is the default at the unmute.
TEST_F(E2eFaultDevice, DefaultChangesBetweenFallbackMuteAndUnmute) {
    const RunResult r =
        run("device 7 vol1=0.6 vol2=0.6\n"
            "device 9 vol1=0.2\n"
            "default 7\n"
            "wait 0\n"  // start-up mutes 7 and saves its 0.6
            "default 9\n"
            "press fn\nrelease fn\n"  // unmutes 9 with 7's volume
            "press fn\nrelease fn\n"  // mutes 9, saving 0.6 again
            "remove 9\n"
            "press fn\nrelease fn\n"  // no device: stays muted
            "default 7\n"
            "press fn\nrelease fn\n"  // unmutes 7
            "state\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre(TAP_LIVE, RUNNING_LINE, mute_failure(-1)));
    EXPECT_THAT(r.out_starting("sim: image"),
                ElementsAre("sim: image mic.fill", "sim: image mic.slash.fill",
                            "sim: image mic.fill", "sim: image mic.slash.fill",
                            "sim: image mic.slash.fill", "sim: image mic.fill"));
    EXPECT_THAT(r.out_starting("sim: device"),
                ElementsAre("sim: device 7 default mute=- vol0=- vol1=0.6 vol2=0.6",
                            "sim: device 42 mute=0 vol0=- vol1=1 vol2=1"));
}

struct RefusalCase {
    const char* name;
    std::string world;
    long long code;  // what the failure line must carry
};

class E2eFaultMuteRefused : public E2eFaultTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

// Start-up, a press and a start-mode choice all fail with the same code; the mode is still
// taken and saved, the icon stays live, and nothing plays.
TEST_P(E2eFaultMuteRefused, EveryAttemptReportsTheCodeAndChangesNothing) {
    const RunResult r = run(GetParam().world +
                            "\npress fn\nrelease fn\n"
                            "click Toggle \xC2\xB7 live by default\n");
    const std::string failed = mute_failure(GetParam().code);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre(failed, TAP_LIVE, RUNNING_LINE, failed, failed));
    EXPECT_THAT(r.out_lines(), ElementsAre("sim: image mic.fill", "sim: image mic.fill",
                                           "sim: image mic.fill", "sim: image mic.fill"));
    EXPECT_EQ(config(), written("live_default", "fn", "Pop", "1"));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, E2eFaultMuteRefused,
    ::testing::Values(
        RefusalCase{"MinusOne", "device 42 mute=0 mute-refuses=-1", -1},
        RefusalCase{"ParamErr", "device 42 mute=0 mute-refuses=-50", -50},
        RefusalCase{"One", "device 42 mute=0 mute-refuses=1", 1},
        RefusalCase{"BadObjectFourcc", "device 42 mute=0 mute-refuses=560947818", 560947818},
        RefusalCase{"NopeFourcc", "device 42 mute=0 mute-refuses=1852797029", 1852797029},
        RefusalCase{"Largest", "device 42 mute=0 mute-refuses=2147483647", 2147483647},
        RefusalCase{"Smallest", "device 42 mute=0 mute-refuses=-2147483648", -2147483648LL},
        // Without a switch the statuses of the volume channels are not passed on.
        RefusalCase{"BothChannelsRefuse",
                    "device 42 vol1=0.5 vol2=0.5 vol1-refuses=-50 vol2-refuses=1852797029", -3},
        RefusalCase{"OnlyTheMainElement", "device 42 vol0=0.5", -3},
        RefusalCase{"SystemObjectRefuses", "system-refuses 560947818", -1},
        // An id that names no object has no switch and no channels.
        RefusalCase{"DefaultIsAnUnknownId", "default 77", -3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The event tap and Accessibility.

using E2eFaultTap = E2eFaultTest;

// Each disable is answered at once, and the press latch survives them all.
TEST_F(E2eFaultTap, DisabledThousandsOfTimesInARow) {
    constexpr int DISABLES = 3000;
    std::string script = "press fn\n";  // unmutes, and Fn stays held
    for (int i = 0; i < DISABLES; ++i)
        script += i % 2 == 0 ? "disable timeout\n" : "disable user\n";
    script +=
        "flags 0x800000 63\n"  // still held: no press
        "release fn\n"
        "press fn\n"  // mutes
        "state\n";
    const RunResult r = run(script);
    EXPECT_EQ(r.exit_status, 0);
    std::vector<std::string> expected = {TAP_LIVE, RUNNING_LINE};
    expected.insert(expected.end(), DISABLES, TAP_AGAIN);
    EXPECT_EQ(r.err_lines(), expected);
    EXPECT_THAT(r.out_starting("sim: image"),
                ElementsAre("sim: image mic.fill", "sim: image mic.slash.fill",
                            "sim: image mic.fill", "sim: image mic.slash.fill"));
    EXPECT_THAT(r.out_starting("sim: tap"), ElementsAre("sim: tap enabled"));
}

using E2eFaultAccess = E2eFaultTest;

// Once the tap exists, losing access changes nothing the program can see, and no second
// flow, dialog or line follows.
TEST_F(E2eFaultAccess, GrantedRevokedAndGrantedAgain) {
    const RunResult r =
        run("trusted no\n"
            "press fn\nrelease fn\n"  // no tap yet: unseen
            "wait 2\n"                // a tick without access
            "trusted yes\n"
            "wait 2\n"  // installs the tap and stops the timer
            "trusted no\n"
            "wait 10\n"
            "press fn\nrelease fn\n"  // still works: unmutes
            "trusted yes\n"
            "wait 4\n"
            "press fn\nrelease fn\n"  // mutes
            "state\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err_lines(), ElementsAre(NO_ACCESS_YET, RUNNING_LINE, TAP_LIVE));
    EXPECT_THAT(r.out_starting("sim: image"),
                ElementsAre("sim: image mic.fill", "sim: image mic.slash.fill",
                            "sim: image mic.fill", "sim: image mic.slash.fill"));
    EXPECT_THAT(r.out_starting("sim: play"), ElementsAre("sim: play Pop 1", "sim: play Pop 1"));
    EXPECT_THAT(r.out_starting("sim: t"),
                ElementsAre("sim: tap enabled", "sim: timers 0", "sim: time 18"));
    const auto calls = handoffs(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0], ElementsAre("open", PANE));
    EXPECT_THAT(calls[1], ElementsAre("osascript", "-e", ::testing::StartsWith("display dialog")));
}

// ---------------------------------------------------------------------------------------
// Hand-off programs that are missing, fail or hang. The program never waits for them.

enum class Stand { Missing, NotExecutable, Present };

struct HandoffCase {
    const char* name;
    Stand stand;
    std::string extra;  // shell lines the stand-ins run after recording their arguments
    size_t started;     // stand-ins that run and record their arguments
    std::string noise;  // a line the stand-ins write to the shared standard error
    bool hanging = false;
};

class E2eFaultHandoff : public E2eFaultTest, public ::testing::WithParamInterface<HandoffCase> {
  protected:
    void prepare(const HandoffCase& c) {
        for (const char* name : {"osascript", "open"}) {
            switch (c.stand) {
                case Stand::Missing:
                    remove_stand_in(name);
                    break;
                case Stand::NotExecutable:
                    fs::permissions(bin_ / name, fs::perms::owner_read | fs::perms::owner_write);
                    break;
                case Stand::Present:
                    install_stand_in(name, c.extra);
                    break;
            }
        }
    }
};

TEST_P(E2eFaultHandoff, ProgramCarriesOnWhateverTheChildDoes) {
    const HandoffCase& c = GetParam();
    if (c.started == 0) {
        for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
            for (const char* name : {"osascript", "open"}) {
                if (fs::exists(fs::path(dir) / name))
                    GTEST_SKIP() << dir << "/" << name << " exists; it cannot be made missing";
            }
        }
    }
    hanging_ = c.hanging;
    prepare(c);
    // Access is missing at first (pane and dialog), About is chosen twice, then access comes.
    const RunResult r =
        run("trusted no\n"
            "click About Vornik\n"
            "click About Vornik\n"
            "trusted yes\n"
            "wait 2\n"
            "press fn\nrelease fn\n"
            "state\n");
    EXPECT_EQ(r.exit_status, 0);
    std::vector<std::string> own;
    for (const std::string& line : r.err_lines()) {
        if (c.noise.empty() || line != c.noise) own.push_back(line);
    }
    EXPECT_THAT(own, ElementsAre(NO_ACCESS_YET, RUNNING_LINE, TAP_LIVE));
    EXPECT_THAT(r.out_starting("sim: play"), ElementsAre("sim: play Pop 1"));
    EXPECT_THAT(r.out_starting("sim: t"),
                ElementsAre("sim: tap enabled", "sim: timers 0", "sim: time 2"));
    EXPECT_EQ(config(), written("muted_default", "fn", "Pop", "1"));
    if (c.started > 0) {
        const auto calls = handoffs(c.started);
        ASSERT_EQ(calls.size(), c.started);
        EXPECT_THAT(calls[0], ElementsAre("open", PANE));
        for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i][0], "osascript");
        if (!c.noise.empty()) {
            const std::vector<std::string> err = r.err_lines();
            EXPECT_EQ(std::count(err.begin(), err.end(), c.noise), static_cast<long>(c.started));
        }
    } else {
        EXPECT_EQ(recorded(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Children, E2eFaultHandoff,
    ::testing::Values(
        HandoffCase{"Missing", Stand::Missing, "", 0, ""},
        HandoffCase{"NotExecutable", Stand::NotExecutable, "", 0, ""},
        HandoffCase{"Failing", Stand::Present, "exit 1\n", 4, ""},
        HandoffCase{"FailingLoudly", Stand::Present,
                    "echo 'stand-in: cannot do that' >&2\nexit 1\n", 4, "stand-in: cannot do that"},
        // A program that waited for these would sit far beyond the fixture's deadline. The
        // stand-ins let go of the shared streams so that the run's end is seen at once.
        HandoffCase{"Hanging", Stand::Present, "exec sleep 300 </dev/null >/dev/null 2>&1\n", 4, "",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Menu choices, key presses, device refusals and time, interleaved quickly, against a model
// of what the program must do.

struct Row {
    const char* id;
    const char* label;
    int kind;  // 0 Fn, 1 modifier, 2 key
    int64_t keycode;
    uint64_t mask;
};
constexpr Row ROWS[] = {
    {"fn", "Fn (globe)", 0, 63, 0x800000},
    {"right_command", "Right Command", 1, 54, 0x100000},
    {"right_option", "Right Option", 1, 61, 0x80000},
    {"right_control", "Right Control", 1, 62, 0x40000},
    {"f13", "F13", 2, 105, 0},
    {"f14", "F14", 2, 107, 0},
    {"f15", "F15", 2, 113, 0},
};
const char* const SOUND_NAMES[] = {"Pop",       "Tink",   "Funk", "Glass", "Ping", "Purr",
                                   "Submarine", "Bottle", "Hero", "Blow",  "None"};
const std::pair<const char*, const char*> VOLUME_ROWS[] = {
    {"Low", "0.3"}, {"Medium", "0.65"}, {"Loud", "1"}};

// What the program holds and what it must have printed, kept by the rules it follows.
struct Model {
    bool live_default = false;
    size_t hotkey = 0;
    std::string sound = "Pop";
    std::string volume = "1";
    std::string volume_item = "Loud";
    bool muted = false;
    bool key_down = false;
    int device_mute = 0;
    std::optional<long> refuses;
    bool redefined = false;
    long seconds = 0;
    std::vector<std::string> out, err;

    void image() { out.push_back(muted ? "sim: image mic.slash.fill" : "sim: image mic.fill"); }
    void play() {
        if (sound != "None") out.push_back("sim: play " + sound + " " + volume);
    }
    bool set_muted(bool value) {
        if (refuses) {
            err.push_back(mute_failure(*refuses));
            return false;
        }
        device_mute = value ? 1 : 0;
        muted = value;
        return true;
    }
    void toggle() {
        const bool changed = set_muted(!muted);
        image();
        if (changed) play();
    }
    void set_mode(bool live) {
        live_default = live;
        set_muted(!live);
        image();
    }
    void event(uint32_t type, uint64_t flags, int64_t keycode, int64_t autorepeat) {
        const Row& row = ROWS[hotkey];
        if (row.kind == 2) {
            if (autorepeat == 0 && type == 10 && keycode == row.keycode) toggle();
            return;
        }
        if (type != 12 || (row.kind == 1 && keycode != row.keycode)) return;
        const bool pressed = (flags & row.mask) != 0;
        if (pressed && !key_down) toggle();
        key_down = pressed;
    }

    std::string config() const {
        return written(live_default ? "live_default" : "muted_default", ROWS[hotkey].id, sound,
                       volume);
    }
    std::vector<std::string> snapshot() const {
        auto item = [](const std::string& title, bool on) {
            return "sim: item " + title + " = " + (on ? "on" : "off");
        };
        std::vector<std::string> s = {muted ? "sim: icon mic.slash.fill" : "sim: icon mic.fill",
                                      item("Toggle \xC2\xB7 muted by default", !live_default),
                                      item("Toggle \xC2\xB7 live by default", live_default),
                                      "sim: separator", "sim: submenu Toggle Key"};
        for (size_t i = 0; i < std::size(ROWS); ++i)
            s.push_back(item(std::string("Toggle Key > ") + ROWS[i].label, i == hotkey));
        s.push_back("sim: submenu Sound");
        for (const char* name : SOUND_NAMES)
            s.push_back(item(std::string("Sound > ") + name, name == sound));
        s.push_back("sim: submenu Volume");
        for (const auto& [name, value] : VOLUME_ROWS)
            s.push_back(item(std::string("Volume > ") + name, name == volume_item));
        s.push_back("sim: separator");
        s.push_back(item("About Vornik", false));
        s.push_back(item("Quit Vornik", false));
        s.push_back("sim: device 42 default mute=" + std::to_string(device_mute) +
                    (redefined ? " vol0=- vol1=- vol2=-" : " vol0=- vol1=1 vol2=1"));
        s.push_back("sim: tap enabled");
        s.push_back("sim: timers 0");
        s.push_back("sim: time " + std::to_string(seconds));
        return s;
    }
};

std::string hex(uint64_t value) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

using E2eFaultInterleaving = E2eFaultTest;

TEST_F(E2eFaultInterleaving, LongStreamOfChoicesPressesAndRefusalsMatchesTheModel) {
    constexpr int STEPS = 1500;
    std::mt19937 random(99);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    constexpr int64_t CODES[] = {54, 55, 56, 58, 59, 60, 61, 62, 63, 105, 107, 113, 0, 36, 49};
    constexpr uint64_t BITS[] = {0x800000, 0x100000, 0x80000, 0x40000, 0x20000, 0x10000, 0x100};
    auto random_flags = [&] {
        uint64_t flags = 0;
        for (uint64_t bit : BITS)
            if (pick(3) == 0) flags |= bit;
        return flags;
    };

    Model m;
    m.out.push_back("sim: image mic.fill");
    m.set_mode(false);  // start-up: muted by default
    m.err.push_back(TAP_LIVE);
    m.err.push_back(RUNNING_LINE);

    // An event first, so that start-up runs in the default world.
    std::string script = "wait 0\n";
    auto line = [&](const std::string& text) { script += text + "\n"; };
    for (int step = 0; step < STEPS; ++step) {
        switch (pick(12)) {
            case 0: {
                const bool live = pick(2) == 0;
                line(std::string("click Toggle \xC2\xB7 ") + (live ? "live" : "muted") +
                     " by default");
                m.set_mode(live);
                break;
            }
            case 1: {
                const size_t row = pick(std::size(ROWS));
                line(std::string("click Toggle Key > ") + ROWS[row].label);
                m.hotkey = row;
                m.key_down = false;
                break;
            }
            case 2: {
                const char* name = SOUND_NAMES[pick(std::size(SOUND_NAMES))];
                line(std::string("click Sound > ") + name);
                m.sound = name;
                m.play();
                break;
            }
            case 3: {
                const auto& [name, value] = VOLUME_ROWS[pick(std::size(VOLUME_ROWS))];
                line(std::string("click Volume > ") + name);
                m.volume = value;
                m.volume_item = name;
                m.play();
                break;
            }
            case 4:
            case 5:
            case 6: {
                // Mostly the selected key, so that toggles are frequent.
                const Row& row = pick(3) == 0 ? ROWS[pick(std::size(ROWS))] : ROWS[m.hotkey];
                const bool down = pick(2) == 0;
                line(std::string(down ? "press " : "release ") + row.id);
                if (row.kind == 2) {
                    if (down) m.event(10, 0, row.keycode, 0);
                } else {
                    m.event(12, down ? row.mask : 0, row.keycode, 0);
                }
                break;
            }
            case 7: {
                const uint64_t flags = random_flags();
                const int64_t code = CODES[pick(std::size(CODES))];
                line("flags " + hex(flags) + " " + std::to_string(code));
                m.event(12, flags, code, 0);
                break;
            }
            case 8: {
                const int64_t code = CODES[pick(std::size(CODES))];
                const bool repeat = pick(3) == 0;
                const uint64_t flags = random_flags();
                line("keydown " + std::to_string(code) + " " + hex(flags) +
                     (repeat ? " repeat" : ""));
                m.event(10, flags, code, repeat ? 1 : 0);
                break;
            }
            case 9:
                line("keyup " + std::to_string(CODES[pick(std::size(CODES))]));
                break;
            case 10: {
                // The switch starts or stops refusing; it keeps the value it has.
                m.redefined = true;
                if (m.refuses || pick(4) != 0) {
                    line("device 42 mute=" + std::to_string(m.device_mute));
                    m.refuses.reset();
                } else {
                    static constexpr long CODES_REFUSED[] = {-50, 560947818, 1};
                    m.refuses = CODES_REFUSED[pick(std::size(CODES_REFUSED))];
                    line("device 42 mute=" + std::to_string(m.device_mute) +
                         " mute-refuses=" + std::to_string(*m.refuses));
                }
                break;
            }
            default:
                line("wait 1");
                ++m.seconds;
                break;
        }
    }
    line("state");

    const RunResult r = run(script);
    EXPECT_EQ(r.exit_status, 0);
    std::vector<std::string> expected_out = m.out;
    for (const std::string& s : m.snapshot()) expected_out.push_back(s);
    const std::vector<std::string> out = r.out_lines();
    // Compare the first difference rather than thousands of lines.
    const auto diff =
        std::mismatch(out.begin(), out.end(), expected_out.begin(), expected_out.end());
    EXPECT_TRUE(diff.first == out.end() && diff.second == expected_out.end())
        << "first difference at line " << (diff.first - out.begin()) << ": got ["
        << (diff.first != out.end() ? *diff.first : "end") << "], want ["
        << (diff.second != expected_out.end() ? *diff.second : "end") << "]";
    EXPECT_EQ(r.err_lines(), m.err);
    EXPECT_EQ(config(), m.config());
}

}  // namespace
}  // namespace vornik::test
