// The world driven by line commands on an input stream.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <ostream>
#include <utility>

#include "internal.h"

namespace vornik::sim {

namespace {

// The words are views into line, so the line must outlive them; the send command also relies on
// this to compute offsets. Runs of spaces give no empty words.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t start = 0;
    // The last word sets start to one past the size, which ends the loop. "a  b" gives "a" at 0,
    // an empty stretch at 2 that is dropped, and "b" at 3.
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Accepts the text only as a whole: trailing characters, an empty text or a value outside T give
// nullopt. A minus sign is refused when T is unsigned.
template <class T>
std::optional<T> parse_int(std::string_view text, int base = 10) {
    T value{};
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars does not take a 0x prefix itself, so it is stepped over. A bare "0x" is left in
    // place and fails at the x.
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        begin += 2;
    if (begin == end) return std::nullopt;
    auto [ptr, ec] = std::from_chars(begin, end, value, base);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<float> parse_float(std::string_view text) {
    float value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Decimal seconds to nanoseconds, exactly, so that repeated waits add up without drift.
std::optional<int64_t> parse_seconds(std::string_view text) {
    // Without a dot, substr with npos takes the whole text and the fraction is empty.
    const size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view frac =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // Either side of the dot may be missing, so ".5" and "5." are fine, but not both.
    if (whole.empty() && frac.empty()) return std::nullopt;
    // Digits beyond the ninth are below one nanosecond and are dropped, not rounded.
    if (frac.size() > 9) frac = frac.substr(0, 9);
    int64_t seconds = 0;
    if (!whole.empty()) {
        auto w = parse_int<int64_t>(whole);
        // The limit keeps the product below in range: 10^9 seconds are 10^18 nanoseconds, and
        // int64_t holds about 9.2 times that.
        if (!w || *w < 0 || *w > 1'000'000'000) return std::nullopt;
        seconds = *w;
    }
    int64_t nanos = 0;
    // Runs nine times whatever the length, so short fractions are padded with zeros: "2.5" gives
    // 500000000 here and 2500000000 in all.
    for (size_t i = 0; i < 9; ++i) {
        nanos *= 10;
        if (i < frac.size()) {
            if (frac[i] < '0' || frac[i] > '9') return std::nullopt;
            nanos += frac[i] - '0';
        }
    }
    return seconds * 1'000'000'000 + nanos;
}

std::optional<bool> parse_yes_no(std::string_view text) {
    if (text == "yes") return true;
    if (text == "no") return false;
    return std::nullopt;
}

// What pressing each hotkey delivers. The key codes are data: Apple names them only in Carbon's
// Events.h (kVK_Function, kVK_RightCommand, ...), which the program does not use.
struct HotkeyPress {
    std::string_view id;
    // True for modifier keys, whose press and release both arrive as a flags change and differ
    // only in the flags. False for keys that send key-down and key-up events.
    bool flags_changed;
    int64_t keycode;
    // Flags sent while a modifier is held; apply does not use it for the other keys.
    CGEventFlags mask;
};
constexpr HotkeyPress PRESSES[] = {
    {"fn", true, 63, kCGEventFlagMaskSecondaryFn},
    {"right_command", true, 54, kCGEventFlagMaskCommand},
    {"right_option", true, 61, kCGEventFlagMaskAlternate},
    {"right_control", true, 62, kCGEventFlagMaskControl},
    {"f13", false, 105, 0},
    {"f14", false, 107, 0},
    {"f15", false, 113, 0},
};

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid. The
// text is written by hand, so a change to the commands in apply has to be made here as well.
const std::vector<std::string>& help_lines() {
    static const std::vector<std::string> lines = {
        "world commands:",
        "  device ID [mute=0|1] [mute-refuses=S] [vol0=X] [vol1=X] [vol2=X] [vol1-refuses=S] "
        "[vol2-refuses=S]",
        "  remove ID | default ID | system-refuses S | trusted yes|no | tap-refuses yes|no",
        "  sounds [NAME ...] | no-symbols | no-button | off-main-thread",
        "event commands:",
        "  flags HEX KEYCODE | keydown KEYCODE [HEX] [repeat] | keyup KEYCODE",
        "  press KEY | release KEY   (fn right_command right_option right_control f13 f14 f15)",
        "  disable timeout|user",
        "  click TITLE [> TITLE ...] | send SELECTOR [TITLE]",
        "  wait SECONDS | state | help",
        "world commands given before the first event command set up the world vornik starts in",
    };
    return lines;
}

// Sets the world a script starts from: one unmuted default input with full volume on elements 1
// and 2 and none on element 0. Scripts that give no device command rely on it.
ScriptedWorld::ScriptedWorld(std::istream& in, std::ostream& out, bool interactive)
    : in_(in), out_(out), interactive_(interactive) {
    Device mic;
    mic.id = 42;
    mic.mute = 0;
    mic.volume[1] = 1.0f;
    mic.volume[2] = 1.0f;
    audio_.devices[42] = mic;
    audio_.default_input = 42;
    sounds_ = {"Pop",  "Tink",      "Funk",   "Glass", "Ping",
               "Purr", "Submarine", "Bottle", "Hero",  "Blow"};
}

// Reads up to the first event and holds it, so the world commands before it are in force when the
// program starts. Call it once, before next_event, because a second call would overwrite the held
// event.
void ScriptedWorld::start() {
    pending_ = read_until_event();
}

bool ScriptedWorld::has_sound(std::string_view name) const {
    return std::find(sounds_.begin(), sounds_.end(), name) != sounds_.end();
}

// Flushed line by line, so the lines are already out if the process aborts, as call_tap may make
// it do.
void ScriptedWorld::observe(std::string_view line) {
    out_ << "sim: " << line << '\n';
    out_.flush();
}

std::optional<Event> ScriptedWorld::next_event() {
    // Moving from an optional leaves it engaged, so exchange is used to empty it; otherwise the
    // held event would be delivered again and again.
    if (pending_) return std::exchange(pending_, std::nullopt);
    return read_until_event();
}

// apply returns nothing for world commands, comments, blank lines and bad lines alike, so the loop
// reads on after each. An empty result from here therefore means the end of input.
std::optional<Event> ScriptedWorld::read_until_event() {
    std::string line;
    for (;;) {
        if (interactive_) {
            // Shown once, before the first prompt, however often this method is entered.
            if (!banner_shown_) {
                banner_shown_ = true;
                for (auto& h : help_lines()) observe(h);
            }
            out_ << "> ";
            out_.flush();
        }
        if (!std::getline(in_, line)) return std::nullopt;
        if (auto event = apply(line)) return event;
    }
}

// Arguments are parsed in full before the world is touched, so a rejected line changes nothing.
std::optional<Event> ScriptedWorld::apply(std::string_view line) {
    // Lines with CRLF endings keep the carriage return after getline, and it would stick to the
    // last word.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A comment needs its # in the first column. A line of spaces passes this test and is caught
    // by the empty word list.
    if (line.empty() || line.front() == '#') return std::nullopt;
    const auto words = words_of(line);
    if (words.empty()) return std::nullopt;
    const std::string_view cmd = words[0];
    const size_t argc = words.size() - 1;
    auto bad = [&]() -> std::optional<Event> {
        observe("bad command: " + std::string(line));
        return std::nullopt;
    };

    // World commands.
    if (cmd == "device") {
        if (argc < 1) return bad();
        auto id = parse_int<AudioObjectID>(words[1]);
        // Zero stands for no default device in this world, and 1 is the system object, which get
        // and set handle before they look at devices.
        if (!id || *id == 0 || *id == 1) return bad();
        Device d;
        d.id = *id;
        // Options may come in any order, and a repeated key takes its last value. What is not
        // given stays absent: "device 7 vol1=0.5" has no mute switch, so reading its mute fails as
        // an unknown property.
        for (size_t i = 2; i < words.size(); ++i) {
            const auto eq = words[i].find('=');
            if (eq == std::string_view::npos) return bad();
            const auto key = words[i].substr(0, eq);
            const auto value = words[i].substr(eq + 1);
            if (key == "mute") {
                auto v = parse_int<UInt32>(value);
                if (!v || *v > 1) return bad();
                d.mute = *v;
            } else if (key == "mute-refuses") {
                auto s = parse_int<OSStatus>(value);
                if (!s) return bad();
                d.mute_refuses = *s;
            } else if (key.size() == 4 && key.substr(0, 3) == "vol" && key[3] >= '0' &&
                       key[3] <= '2') {
                auto v = parse_float(value);
                if (!v) return bad();
                // The digit becomes the array index, so "vol1" fills entry 1; the range test on
                // key[3] keeps it within the three entries.
                d.volume[key[3] - '0'] = *v;
            } else if (key.size() == 12 && key.substr(0, 3) == "vol" &&
                       key.substr(4) == "-refuses" && key[3] >= '0' && key[3] <= '2') {
                auto s = parse_int<OSStatus>(value);
                if (!s) return bad();
                d.volume_refuses[key[3] - '0'] = *s;
            } else {
                return bad();
            }
        }
        // Replaces a device of the same ID as a whole; settings from an earlier command are not
        // merged.
        audio_.devices[d.id] = d;
        return std::nullopt;
    }
    if (cmd == "remove" || cmd == "default") {
        if (argc != 1) return bad();
        auto id = parse_int<AudioObjectID>(words[1]);
        if (!id) return bad();
        if (cmd == "remove") {
            audio_.devices.erase(*id);
            // Removing the default leaves no default; another device is not promoted. Removing an
            // unknown ID is not an error.
            if (audio_.default_input == *id) audio_.default_input = 0;
        } else {
            // The ID is not checked against the devices, so a script can name a default that does
            // not exist.
            audio_.default_input = *id;
        }
        return std::nullopt;
    }
    if (cmd == "system-refuses") {
        if (argc != 1) return bad();
        auto s = parse_int<OSStatus>(words[1]);
        if (!s) return bad();
        audio_.system_refuses = *s;
        return std::nullopt;
    }
    if (cmd == "trusted" || cmd == "tap-refuses") {
        if (argc != 1) return bad();
        auto v = parse_yes_no(words[1]);
        if (!v) return bad();
        (cmd == "trusted" ? trusted_ : tap_refuses_) = *v;
        return std::nullopt;
    }
    if (cmd == "sounds") {
        // Replaces the list rather than adding to it, so "sounds" alone leaves no sounds.
        sounds_.assign(words.begin() + 1, words.end());
        return std::nullopt;
    }
    // These switches only turn things off; no command turns them back on.
    if (cmd == "no-symbols" || cmd == "no-button" || cmd == "off-main-thread") {
        if (argc != 0) return bad();
        if (cmd == "no-symbols") symbols_ = false;
        if (cmd == "no-button") button_ = false;
        if (cmd == "off-main-thread") main_thread_ = false;
        return std::nullopt;
    }

    // Event commands.
    if (cmd == "flags") {
        if (argc != 2) return bad();
        auto flags = parse_int<CGEventFlags>(words[1], 16);
        auto code = parse_int<int64_t>(words[2]);
        if (!flags || !code) return bad();
        return TapEvent{kCGEventFlagsChanged, *flags, *code, 0};
    }
    if (cmd == "keydown") {
        if (argc < 1 || argc > 3) return bad();
        auto code = parse_int<int64_t>(words[1]);
        if (!code) return bad();
        TapEvent e{kCGEventKeyDown, 0, *code, 0};
        for (size_t i = 2; i < words.size(); ++i) {
            if (words[i] == "repeat") {
                e.autorepeat = 1;
            } else if (auto flags = parse_int<CGEventFlags>(words[i], 16); flags && i == 2) {
                e.flags = *flags;
            } else {
                return bad();
            }
        }
        return e;
    }
    if (cmd == "keyup") {
        if (argc != 1) return bad();
        auto code = parse_int<int64_t>(words[1]);
        if (!code) return bad();
        return TapEvent{kCGEventKeyUp, 0, *code, 0};
    }
    if (cmd == "press" || cmd == "release") {
        if (argc != 1) return bad();
        const bool down = cmd == "press";
        for (const auto& p : PRESSES) {
            if (p.id != words[1]) continue;
            // "press fn" gives key code 63 with the fn flag and "release fn" the same code with no
            // flags. f13 instead gives a key-down or key-up with code 105.
            if (p.flags_changed)
                return TapEvent{kCGEventFlagsChanged, down ? p.mask : 0, p.keycode, 0};
            return TapEvent{down ? kCGEventKeyDown : kCGEventKeyUp, 0, p.keycode, 0};
        }
        return bad();
    }
    if (cmd == "disable") {
        if (argc != 1) return bad();
        // Only the type matters here; deliver recognises it and turns the running taps off.
        if (words[1] == "timeout") return TapEvent{kCGEventTapDisabledByTimeout, 0, 0, 0};
        if (words[1] == "user") return TapEvent{kCGEventTapDisabledByUserInput, 0, 0, 0};
        return bad();
    }
    // The min covers a bare "click": its titles would begin at offset 6 of a 5-character line, and
    // substr throws when the offset is past the end.
    if (cmd == "click") {
        // Titles may hold spaces, so the path is split at " > " only.
        std::string_view rest = line.substr(std::min(line.size(), cmd.size() + 1));
        if (rest.empty()) return bad();
        Click c;
        for (;;) {
            const size_t sep = rest.find(" > ");
            // When no separator is left, sep is npos and substr takes the rest as the last title.
            // "Input > Mic" gives "Input" and then "Mic".
            c.path.emplace_back(rest.substr(0, sep));
            if (sep == std::string_view::npos) break;
            rest = rest.substr(sep + 3);
        }
        return c;
    }
    if (cmd == "send") {
        if (argc < 1) return bad();
        Send s;
        s.selector = std::string(words[1]);
        // The title is the rest of the line after one space, spaces and all; "send X: " with
        // nothing after the space sends an item whose title is empty.
        const size_t selector_end =
            static_cast<size_t>(words[1].data() - line.data()) + words[1].size();
        // When the line ends with the selector the title stays absent, which send_action turns
        // into a nil sender.
        if (selector_end < line.size()) s.title = std::string(line.substr(selector_end + 1));
        return s;
    }
    if (cmd == "wait") {
        if (argc != 1) return bad();
        // A negative time fails to parse, so a script cannot move the clock backwards.
        auto nanos = parse_seconds(words[1]);
        if (!nanos) return bad();
        return Wait{*nanos};
    }
    if (cmd == "state") {
        if (argc != 0) return bad();
        return ShowState{};
    }
    if (cmd == "help") return ShowHelp{};
    // Unknown commands end here and are reported like malformed ones.
    return bad();
}

}  // namespace vornik::sim
