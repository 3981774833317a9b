// The world driven by line commands on an input stream, with virtual time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <utility>

#include "sim.h"

namespace vornik::sim {

namespace {

// Turns text commands into changes to a simulated machine and into events for the program running
// on it, and writes what the program does as "sim: " lines. read_until_event() feeds each line to
// apply(), which carries out a world command at once or returns an Event; run() passes each event
// to execute(). Time is virtual: advance_time() moves now_ and fires the timers in schedule_ on
// the way. start() belongs before run(): it applies the commands ahead of the first event and
// parks that event in pending_. Signals wait in SIGNAL_PIPE until the loop drains them.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t start = 0;
    // The last word ends at line.size(), which sets start one past the size and ends the loop. A
    // run of spaces gives end == start and adds no empty word.
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The whole text must be one number that fits T, so "", "12x" and an overflowing value all give
// nullopt. In base 16 a leading 0x is skipped, because from_chars does not accept it: "0x1F" is
// read as "1F" and gives 31.
template <class T>
std::optional<T> parse_int(std::string_view text, int base = 10) {
    T value{};
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        begin += 2;
    if (begin == end) return std::nullopt;
    auto [ptr, ec] = std::from_chars(begin, end, value, base);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Checks the syntax but not the range: "vol1=2.5" in a device command is stored as 2.5, while
// audio_write() limits what the program writes to 0..1.
std::optional<float> parse_float(std::string_view text) {
    float value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Decimal seconds to nanoseconds, exactly, so that repeated waits add up without drift.
std::optional<int64_t> parse_seconds(std::string_view text) {
    const size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view frac =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // "5." and ".5" are accepted, since one side of the point is enough; "" and "." are not.
    if (whole.empty() && frac.empty()) return std::nullopt;
    // Digits past the ninth are below a nanosecond and are dropped, not rounded.
    if (frac.size() > 9) frac = frac.substr(0, 9);
    int64_t seconds = 0;
    if (!whole.empty()) {
        auto w = parse_int<int64_t>(whole);
        // The cap keeps the result within int64_t: a billion seconds is 10^18 nanoseconds, and the
        // type holds about 9.2 * 10^18.
        if (!w || *w < 0 || *w > 1'000'000'000) return std::nullopt;
        seconds = *w;
    }
    int64_t nanos = 0;
    // Nine rounds whatever the length, so absent digits count as zeros: for "1.5" the 5 is
    // multiplied by ten eight more times to 500000000, and the result is 1500000000.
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
    // True for keys reported as a flags-changed event in both directions; false for keys that send
    // key-down and key-up.
    bool flags_changed;
    int64_t keycode;
    // The flags sent on press; a release sends 0. Not used when flags_changed is false.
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

// Serves both the help command and the banner at a terminal, so a new command needs its text here
// only once.
const std::vector<std::string>& help_lines() {
    static const std::vector<std::string> lines = {
        "world commands:",
        "  device ID [mute=0|1] [mute-refuses=S] [vol0=X] [vol1=X] [vol2=X] [vol1-refuses=S] "
        "[vol2-refuses=S]",
        "  remove ID | default ID | system-refuses S | trusted yes|no | tap-refuses yes|no",
        "  untrusted-taps refused|reduced",
        "  sounds [NAME ...] | no-symbols | no-button | off-main-thread",
        "event commands:",
        "  flags HEX KEYCODE | keydown KEYCODE [HEX] [repeat] | keyup KEYCODE",
        "  press KEY | release KEY   (fn right_command right_option right_control f13 f14 f15)",
        "  disable timeout|user",
        "  click TITLE [> TITLE ...] | send SELECTOR [TITLE]",
        "  wait SECONDS | state | terminate | help",
        "world commands given before the first event command set up the world vornik starts in",
    };
    return lines;
}

// With in_fd zero or above, read_line() reads that descriptor and leaves the stream alone; a
// negative in_fd makes it read the stream. The world begins with one device, 42, which is unmuted,
// at full volume on elements 1 and 2, and the default input.
ScriptedWorld::ScriptedWorld(std::istream& in, std::ostream& out, bool interactive, int in_fd)
    : in_(in), out_(out), interactive_(interactive), in_fd_(in_fd) {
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

ScriptedWorld::~ScriptedWorld() = default;

// Returns once an event command or the end of input is reached, so on a descriptor it can block.
// Without this call the opening world commands would be applied only when run() asks for its first
// event, after the program had already seen the default world.
void ScriptedWorld::start() {
    pending_ = read_until_event();
}

bool ScriptedWorld::has_sound(std::string_view name) const {
    return std::find(sounds_.begin(), sounds_.end(), name) != sounds_.end();
}

// ---- The audio hardware ----

namespace {

// Packs four characters with the first in the highest byte: "!obj" gives 0x216F626A. The parameter
// counts the terminating null, so a literal of another length does not compile. The step through
// unsigned char stops a negative char from spreading its sign bits over the others.
constexpr UInt32 fourcc(const char (&code)[5]) {
    return static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}
constexpr OSStatus UNKNOWN_PROPERTY = static_cast<OSStatus>(fourcc("who?"));
constexpr OSStatus BAD_OBJECT = static_cast<OSStatus>(fourcc("!obj"));
// The device command refuses this id, so no device can take the place of the system object.
constexpr AudioObjectID SYSTEM_OBJECT = 1;

// The property a target names on a device; null when the device has none there.
struct Slot {
    // slot_of() sets one of the two pointers and leaves the other null. They point into the Device
    // itself, so writing through them changes the world, and they must not be kept past a change
    // to the device table.
    UInt32* u32 = nullptr;
    Float32* f32 = nullptr;
    // The status a write returns in place of writing; 0 lets it through. Reads ignore it.
    OSStatus refuses = 0;
};
// Mute exists on element 0 alone, volume on elements 0 to 2, and each only if the device was given
// one. The bound on the element is tested before it is used as an index.
std::optional<Slot> slot_of(Device& d, const AudioTarget& t) {
    if (t.property == AudioProperty::Mute && t.element == 0 && d.mute)
        return Slot{&*d.mute, nullptr, d.mute_refuses};
    if (t.property == AudioProperty::VolumeScalar && t.element <= 2 && d.volume[t.element])
        return Slot{nullptr, &*d.volume[t.element], d.volume_refuses[t.element]};
    return std::nullopt;
}

}  // namespace

// The default input is reported as present on the system object even while system_refuses makes
// reading it fail.
bool ScriptedWorld::audio_has(const AudioTarget& target) {
    if (target.property == AudioProperty::DefaultInputDevice) return target.object == SYSTEM_OBJECT;
    auto it = audio_.devices.find(target.object);
    return it != audio_.devices.end() && slot_of(it->second, target).has_value();
}

// The value is set only when the result is 0. With no default device the read still succeeds and
// yields 0, which is what the remove command leaves behind.
OSStatus ScriptedWorld::audio_read(const AudioTarget& target, AudioValue& value) {
    if (target.property == AudioProperty::DefaultInputDevice) {
        if (audio_.system_refuses != 0) return audio_.system_refuses;
        value = audio_.default_input;
        return 0;
    }
    auto it = audio_.devices.find(target.object);
    if (it == audio_.devices.end()) return BAD_OBJECT;
    const auto slot = slot_of(it->second, target);
    if (!slot) return UNKNOWN_PROPERTY;
    if (slot->u32 != nullptr)
        value = *slot->u32;
    else
        value = *slot->f32;
    return 0;
}

// The checks go from the object to the property to the refusal, so a missing device gives
// BAD_OBJECT and a refusal code is seen only for a property that exists. Writing the default input
// on the system object ends in BAD_OBJECT, since no device has that id.
OSStatus ScriptedWorld::audio_write(const AudioTarget& target, const AudioValue& value) {
    auto it = audio_.devices.find(target.object);
    if (it == audio_.devices.end()) return BAD_OBJECT;
    const auto slot = slot_of(it->second, target);
    if (!slot) return UNKNOWN_PROPERTY;
    if (slot->refuses != 0) return slot->refuses;
    if (slot->u32 != nullptr) {
        if (const auto* v = std::get_if<UInt32>(&value)) *slot->u32 = *v;
    } else if (const auto* v = std::get_if<Float32>(&value)) {
        // The hardware keeps the scalar within its range.
        *slot->f32 = *v < 0.0f ? 0.0f : *v > 1.0f ? 1.0f : *v;
    }
    return 0;
}

// ---- What the program did ----

void ScriptedWorld::image_set(std::string_view symbol, std::string_view) {
    observe("image " + (symbol.empty() ? std::string("-") : std::string(symbol)));
}

void ScriptedWorld::sound_played(std::string_view name, float volume) {
    observe("play " + std::string(name) + " " + format_float(volume));
}

// True means the launch was shown as a line and is dealt with. The arguments are joined by single
// spaces without quoting, so one argument holding a space looks like two.
bool ScriptedWorld::show_handoff(const std::vector<std::string>& argv) {
    // At a terminal nothing is started: on Linux `open` is another program altogether, and
    // there is no osascript.
    if (!interactive_) return false;
    std::string line = "spawn";
    for (const std::string& arg : argv) line += " " + arg;
    observe(line);
    return true;
}

// Flushed line by line, so a reader at the other end of a pipe sees each observation as it
// happens.
void ScriptedWorld::observe(std::string_view line) {
    out_ << "sim: " << line << '\n';
    out_.flush();
}

// ---- Time, signals and the loop ----

void ScriptedWorld::timer_scheduled(id timer, int64_t interval) {
    // The first tick comes one full interval from now. next_order_ settles ties: of two timers due
    // at the same instant, the one scheduled earlier fires first.
    schedule_[timer] = Schedule{now_ + interval, interval, next_order_++};
}

void ScriptedWorld::timer_invalidated(id timer) {
    schedule_.erase(timer);
}

// Fires each timer due up to and including the target, in order of due time. With now_ at 0, a
// repeating timer of 0.4 s and a wait of 1 s, ticks come at 0.4 and 0.8, then now_ becomes 1 s and
// the next tick stays due at 1.2.
void ScriptedWorld::advance_time(int64_t nanoseconds) {
    const int64_t target = now_ + nanoseconds;
    for (;;) {
        // The search starts afresh on each pass, because a tick may add or erase timers, including
        // earlier ones.
        auto due = schedule_.end();
        for (auto it = schedule_.begin(); it != schedule_.end(); ++it) {
            if (it->second.next_fire > target) continue;
            if (due == schedule_.end() || it->second.next_fire < due->second.next_fire ||
                (it->second.next_fire == due->second.next_fire &&
                 it->second.order < due->second.order))
                due = it;
        }
        if (due == schedule_.end()) break;
        // Copied out of the entry, which the tick may erase through timer_invalidated().
        id timer = due->first;
        // The clock moves before the tick, so a timer scheduled inside it counts from this due
        // time and not from the start of the wait.
        now_ = due->second.next_fire;
        fire_timer(timer);
        // Still scheduled: it repeats and its tick did not invalidate it.
        if (auto it = schedule_.find(timer); it != schedule_.end())
            it->second.next_fire += it->second.interval;
    }
    now_ = target;
}

namespace {

// The write end of the pipe that signal handlers wake the loop through; -1 until the first
// watched signal.
int SIGNAL_PIPE[2] = {-1, -1};

void on_signal(int signal_number) {
    // The handler can interrupt code that is about to read errno, and write() may change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // Nothing else is safe here; a full pipe already holds a wake-up.
    (void)!::write(SIGNAL_PIPE[1], &byte, 1);
    errno = saved;
}

// Runs the handlers of every signal that arrived; false when none had.
bool drain_signals() {
    if (SIGNAL_PIPE[0] < 0) return false;
    bool any = false;
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(SIGNAL_PIPE[0], bytes, sizeof bytes);
        // The pipe does not block, so an empty pipe makes read() fail and ends the loop.
        if (n <= 0) break;
        any = true;
        // The handlers run here, in the ordinary flow of the loop, and so are free of the limits
        // on code inside a signal handler.
        for (ssize_t i = 0; i < n; ++i) signal_arrived(bytes[i]);
    }
    return any;
}

}  // namespace

// All watched signals share one pipe, made on the first call. It has to exist before sigaction(),
// or an early signal would be written to descriptor -1 and lost.
void ScriptedWorld::watch_signal(int signal_number) {
    if (SIGNAL_PIPE[0] < 0) {
        // O_NONBLOCK matters at both ends: on_signal() must not hang on a full pipe, and
        // drain_signals() must stop at an empty one.
        if (::pipe2(SIGNAL_PIPE, O_CLOEXEC | O_NONBLOCK) != 0) return;
    }
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    // Restarts calls such as read() that a signal interrupts. poll() is not restarted even so,
    // which is why read_line() handles EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

// Ends when the input does. Each event is finished before the next line is read, so a world
// command after it takes effect only afterwards.
void ScriptedWorld::run() {
    while (auto event = next_event()) {
        // AppKit drains a pool around every pass of the loop.
        void* token = objc_autoreleasePoolPush();
        execute(*event);
        objc_autoreleasePoolPop(token);
        // read_line() drains signals only when it has to poll, so a script held in a stream, or
        // lines already buffered, would otherwise leave them waiting.
        drain_signals();
    }
}

// Does not return. The state is printed first, so the output of a run that ends this way closes
// with the final state.
void ScriptedWorld::terminate() {
    observe("terminate");
    print_state();
    std::fflush(nullptr);
    std::exit(0);
}

void ScriptedWorld::execute(const Event& event) {
    // Needs an overload for each alternative of Event; std::visit does not compile if one is
    // missing.
    struct Visitor {
        ScriptedWorld& w;
        void operator()(const TapEvent& e) const { deliver(e); }
        void operator()(const Click& c) const { w.click(c.path); }
        void operator()(const Send& s) const { w.send_action(s.selector, s.title); }
        void operator()(const Wait& wait) const { w.advance_time(wait.nanoseconds); }
        void operator()(const ShowState&) const { w.print_state(); }
        void operator()(const ShowHelp&) const {
            for (const auto& line : help_lines()) w.observe(line);
        }
        void operator()(const Terminate&) const { request_terminate(); }
    };
    std::visit(Visitor{*this}, event);
}

namespace {

// The first match wins when titles repeat. The result points into nodes and lasts no longer than
// they do.
const MenuNode* find_title(const std::vector<MenuNode>& nodes, std::string_view title) {
    for (const auto& node : nodes)
        if (!node.separator && node.title == title) return &node;
    return nullptr;
}

}  // namespace

void ScriptedWorld::click(const std::vector<std::string>& path) {
    // Held for the whole walk, because level and item point into it.
    const std::vector<MenuNode> tree = menu_tree();
    const std::vector<MenuNode>* level = &tree;
    const MenuNode* item = nullptr;
    for (size_t i = 0; i < path.size(); ++i) {
        item = find_title(*level, path[i]);
        if (item == nullptr) break;
        // A title with more path after it must be a submenu: for "A > B" this rejects an A that is
        // a plain item.
        if (i + 1 < path.size() && !item->has_submenu) {
            item = nullptr;
            break;
        }
        level = &item->children;
    }
    // One message covers a title not found, an item without an action and a click that was not
    // accepted.
    if (item == nullptr || !item->has_action || !click_serial(item->serial))
        observe("no such item");
}

void ScriptedWorld::send_action(const std::string& selector,
                                const std::optional<std::string>& title) {
    if (!send_to_menu_target(selector, title)) observe("no target");
}

namespace {

std::string volume_text(const std::optional<Float32>& v) {
    return v ? format_float(*v) : std::string("-");
}

// Opens submenus one level deep: a submenu "Sound" with a ticked "Pop" prints "submenu Sound" and
// "item Sound > Pop = on". Once the prefix is set, a further submenu is printed as an item and its
// children are left out.
void print_items(ScriptedWorld& w, const std::vector<MenuNode>& nodes, const std::string& prefix) {
    for (const auto& node : nodes) {
        if (node.separator) {
            w.observe("separator");
        } else if (node.has_submenu && prefix.empty()) {
            w.observe("submenu " + node.title);
            print_items(w, node.children, node.title + " > ");
        } else {
            w.observe("item " + prefix + node.title + " = " + (node.on ? "on" : "off"));
        }
    }
}

}  // namespace

void ScriptedWorld::print_state() {
    const std::string icon = icon_name();
    observe("icon " + (icon.empty() ? std::string("-") : icon));
    print_items(*this, menu_tree(), "");
    for (const auto& [id, d] : audio_.devices) {
        std::string line = "device " + std::to_string(id);
        // The default id may belong to no device, and then no line carries the mark.
        if (audio_.default_input == id) line += " default";
        line += " mute=" + (d.mute ? std::to_string(*d.mute) : std::string("-"));
        for (int e = 0; e < 3; ++e)
            line += " vol" + std::to_string(e) + "=" + volume_text(d.volume[e]);
        observe(line);
    }
    const TapState tap = tap_state();
    observe(std::string("tap ") + (tap == TapState::None      ? "none"
                                   : tap == TapState::Enabled ? "enabled"
                                                              : "disabled"));
    observe("timers " + std::to_string(valid_timers()));
    observe("time " + format_seconds(now_));
}

// ---- Reading commands ----

std::optional<Event> ScriptedWorld::next_event() {
    // Hands over the event that start() parked and clears it, so it is delivered once.
    if (pending_) return std::exchange(pending_, std::nullopt);
    return read_until_event();
}

bool ScriptedWorld::read_line(std::string& line) {
    if (in_fd_ < 0) return static_cast<bool>(std::getline(in_, line));
    // Straight from the descriptor, so that a signal wakes the wait for the next line.
    for (;;) {
        // One read can bring several lines; they are served from the buffer before the next poll.
        if (const size_t nl = in_buffer_.find('\n'); nl != std::string::npos) {
            line.assign(in_buffer_, 0, nl);
            in_buffer_.erase(0, nl + 1);
            return true;
        }
        // A last line without a newline is still delivered; the call after it finds the buffer
        // empty and returns false.
        if (in_closed_) {
            if (in_buffer_.empty()) return false;
            line = std::exchange(in_buffer_, std::string());
            return true;
        }
        pollfd fds[2] = {{in_fd_, POLLIN, 0}, {SIGNAL_PIPE[0], POLLIN, 0}};
        // Before the first watched signal there is no pipe, so only the input is polled and the
        // revents of the second entry stay 0.
        const int n = ::poll(fds, SIGNAL_PIPE[0] >= 0 ? 2 : 1, -1);
        if (n < 0) {
            // A signal interrupted the wait. The next poll finds its byte in the pipe and drains
            // it below.
            if (errno == EINTR) continue;
            in_closed_ = true;
            continue;
        }
        if (fds[1].revents != 0) {
            // run() has no pool open while it waits for the next event, so the handlers get one of
            // their own.
            void* token = objc_autoreleasePoolPush();
            drain_signals();
            objc_autoreleasePoolPop(token);
        }
        // Tests for any event and not just POLLIN, because a closed pipe may report only POLLHUP;
        // read() then returns 0 and closes the input.
        if (fds[0].revents != 0) {
            char chunk[4096];
            const ssize_t got = ::read(in_fd_, chunk, sizeof chunk);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0)
                in_closed_ = true;
            else
                in_buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
}

// Blank lines, comments, world commands and bad commands all come back from apply() without an
// event, so the loop passes over them. Empty means the end of input.
std::optional<Event> ScriptedWorld::read_until_event() {
    std::string line;
    for (;;) {
        if (interactive_) {
            if (!banner_shown_) {
                banner_shown_ = true;
                for (auto& h : help_lines()) observe(h);
            }
            out_ << "> ";
            out_.flush();
        }
        if (!read_line(line)) return std::nullopt;
        if (auto event = apply(line)) return event;
    }
}

// An empty result covers three cases: a world command already carried out, a line with nothing to
// do, and a bad command already reported. World commands are also accepted between events and
// change the running world.
std::optional<Event> ScriptedWorld::apply(std::string_view line) {
    // Accepts scripts with CRLF line ends, which would otherwise leave the '\r' in the last word.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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
        // 0 stands for no default device and 1 is the system object.
        if (!id || *id == 0 || *id == 1) return bad();
        // Filled in aside and stored at the end, so a bad option leaves the world as it was. The
        // stored device replaces the old one whole: "device 42 mute=1" does not keep the volumes
        // 42 had before.
        Device d;
        d.id = *id;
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
        audio_.devices[d.id] = d;
        return std::nullopt;
    }
    if (cmd == "remove" || cmd == "default") {
        if (argc != 1) return bad();
        auto id = parse_int<AudioObjectID>(words[1]);
        if (!id) return bad();
        if (cmd == "remove") {
            audio_.devices.erase(*id);
            if (audio_.default_input == *id) audio_.default_input = 0;
        } else {
            // The id need not exist yet, so "default 7" may come before "device 7".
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
    if (cmd == "untrusted-taps") {
        if (argc != 1) return bad();
        if (words[1] == "refused")
            untrusted_taps_ = UntrustedTaps::Refused;
        else if (words[1] == "reduced")
            untrusted_taps_ = UntrustedTaps::Reduced;
        else
            return bad();
        return std::nullopt;
    }
    if (cmd == "sounds") {
        // Without names the list becomes empty, and has_sound() is false for every name.
        sounds_.assign(words.begin() + 1, words.end());
        return std::nullopt;
    }
    // These switches go one way; no command turns them back on.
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
        // The flags are hexadecimal and the key code decimal: "flags 100 63" means 0x100, that is
        // 256, and key 63.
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
        // Flags count only directly after the key code, while "repeat" may follow them: "keydown
        // 105 100 repeat" is accepted and "keydown 105 repeat 100" is a bad command.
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
        // The table decides the kind of event: "press fn" gives a flags change with its mask and
        // "release fn" the same with flags 0, while "press f13" gives a key-down of 105.
        for (const auto& p : PRESSES) {
            if (p.id != words[1]) continue;
            if (p.flags_changed)
                return TapEvent{kCGEventFlagsChanged, down ? p.mask : 0, p.keycode, 0};
            return TapEvent{down ? kCGEventKeyDown : kCGEventKeyUp, 0, p.keycode, 0};
        }
        return bad();
    }
    if (cmd == "disable") {
        if (argc != 1) return bad();
        if (words[1] == "timeout") return TapEvent{kCGEventTapDisabledByTimeout, 0, 0, 0};
        if (words[1] == "user") return TapEvent{kCGEventTapDisabledByUserInput, 0, 0, 0};
        return bad();
    }
    if (cmd == "click") {
        // Titles may hold spaces, so the path is split at " > " only.
        std::string_view rest = line.substr(std::min(line.size(), cmd.size() + 1));
        if (rest.empty()) return bad();
        Click c;
        for (;;) {
            const size_t sep = rest.find(" > ");
            // "click Sound > Pop" gives the path {"Sound", "Pop"}. A '>' without a space on both
            // sides stays part of the title.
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
        // When the line ends with the selector the title stays unset, which is not the same as an
        // empty title.
        if (selector_end < line.size()) s.title = std::string(line.substr(selector_end + 1));
        return s;
    }
    if (cmd == "wait") {
        if (argc != 1) return bad();
        auto nanos = parse_seconds(words[1]);
        if (!nanos) return bad();
        return Wait{*nanos};
    }
    if (cmd == "state") {
        if (argc != 0) return bad();
        return ShowState{};
    }
    if (cmd == "terminate") {
        if (argc != 0) return bad();
        return Terminate{};
    }
    if (cmd == "help") return ShowHelp{};
    return bad();
}

// ---- The scripted world in place ----

ScriptedWorld* scripted() {
    // Null when the world in place is of another kind; current() turns that into an abort.
    return dynamic_cast<ScriptedWorld*>(&world());
}

namespace {

// The script and the observation buffer of the world installed by install_script().
struct ScriptStreams {
    // The ScriptedWorld made from these streams keeps references to them, so they have to outlive
    // it.
    std::istringstream in;
    std::ostringstream out;
};
ScriptStreams* streams = nullptr;

ScriptedWorld& current() {
    ScriptedWorld* w = scripted();
    if (w == nullptr) {
        std::fputs("simulator: the scripted world is not in place\n", stderr);
        std::abort();
    }
    return *w;
}

}  // namespace

// The new streams are made before the world that refers to them. raw is taken before the move,
// which leaves w empty, and start() comes last, so the script is first read with its world in
// place.
void install_script(std::string_view script) {
    auto* fresh = new ScriptStreams();
    fresh->in.str(std::string(script));
    auto w = std::make_unique<ScriptedWorld>(fresh->in, fresh->out, false);
    auto* raw = w.get();
    install(std::move(w));
    delete streams;  // the previous world, which used it, is gone
    streams = fresh;
    raw->start();
}

// Takes the lines out of the buffer, so each is returned once and the next call gives only what
// came later. The "sim: " prefix is kept. Empty before the first install_script().
std::vector<std::string> take_output() {
    std::vector<std::string> lines;
    if (streams == nullptr) return lines;
    std::istringstream text(streams->out.str());
    streams->out.str({});
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

void execute(const Event& event) {
    current().execute(event);
}

void run_loop() {
    current().run();
}

void print_state() {
    current().print_state();
}

int64_t now_nanoseconds() {
    return current().now();
}

namespace {

// Shortest text that reads back as the same value, never with an exponent: what a person would
// write for 0.65 or 2.5, and what the snapshot promises.
template <class T>
std::string shortest_positional(T value) {
    char buf[512];  // room for the widest double in positional notation
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "?";
    return std::string(buf, end);
}

}  // namespace

std::string format_number(double value) {
    return shortest_positional(value);
}

// Formatted as a float on purpose: 0.65f gives "0.65", but widened to double it would give
// "0.6499999761581421".
std::string format_float(float value) {
    return shortest_positional(value);
}

std::string format_seconds(int64_t nanoseconds) {
    // Virtual time is counted in nanoseconds, so its decimal text is exact; a double would
    // round long runs.
    const bool negative = nanoseconds < 0;
    // Negated as unsigned, because the lowest int64_t has no positive counterpart and negating it
    // directly would overflow.
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
    std::string text = std::to_string(magnitude / 1'000'000'000);
    std::string fraction = std::to_string(magnitude % 1'000'000'000);
    // Restores the leading zeros that to_string drops: for 1050000000 the remainder "50000000"
    // becomes "050000000" and the result "1.05"; unpadded it would read "1.5".
    fraction.insert(0, 9 - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // Whole seconds are written without a point: 2000000000 gives "2".
    if (!fraction.empty()) text += "." + fraction;
    return negative ? "-" + text : text;
}

}  // namespace vornik::sim
