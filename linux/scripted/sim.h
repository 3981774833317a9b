// The scripted world: the macOS services as a simulator driven by line commands, with virtual
// time. It stands behind the stand-ins (world.h) for the vornik-sim binary and the tests.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "standins.h"

namespace vornik::sim {

// ---- What the script delivers ----

struct Click {
    std::vector<std::string> path;  // titles from the top-level menu down
};
struct Send {
    std::string selector;
    std::optional<std::string> title;  // nil sender when absent
};
struct Wait {
    int64_t nanoseconds = 0;
};
struct ShowState {};
struct ShowHelp {};
struct Terminate {};
using Event = std::variant<TapEvent, Click, Send, Wait, ShowState, ShowHelp, Terminate>;

// ---- The audio hardware as the script has it ----

struct Device {
    AudioObjectID id = 0;
    std::optional<UInt32> mute;  // the mute switch, input scope, element 0
    OSStatus mute_refuses = 0;
    std::optional<Float32> volume[3];  // scalar input volume per element
    OSStatus volume_refuses[3] = {0, 0, 0};
};

struct AudioSystem {
    std::map<AudioObjectID, Device> devices;
    AudioObjectID default_input = 0;
    OSStatus system_refuses = 0;  // status of reading the default input device, 0 = works
};

// A world read from line commands. World commands before the first event command are applied
// by start(); later ones as the loop reaches them.
class ScriptedWorld final : public World {
  public:
    // `in` and `out` must outlive the world. `interactive` adds the help banner and prompts, and
    // prints hand-offs instead of starting them. `in_fd`, when not -1, is the descriptor behind
    // `in`: the loop then waits on it and on the signals the program watches at once.
    ScriptedWorld(std::istream& in, std::ostream& out, bool interactive, int in_fd = -1);
    ~ScriptedWorld() override;
    void start();

    bool has_sound(std::string_view name) const override;
    bool has_symbols() const override { return symbols_; }
    bool has_button() const override { return button_; }
    bool trusted() const override { return trusted_; }
    bool taps_refused() const override { return tap_refuses_; }
    UntrustedTaps untrusted_taps() const override { return untrusted_taps_; }
    bool on_main_thread() const override { return main_thread_; }

    bool audio_has(const AudioTarget& target) override;
    OSStatus audio_read(const AudioTarget& target, AudioValue& value) override;
    OSStatus audio_write(const AudioTarget& target, const AudioValue& value) override;

    void image_set(std::string_view symbol, std::string_view description) override;
    void menu_changed() override {}
    void sound_played(std::string_view name, float volume) override;
    void sound_stopped(std::string_view) override {}
    void fault(std::string_view what) override { observe(what); }
    bool show_handoff(const std::vector<std::string>& argv) override;

    int64_t now() const override { return now_; }
    void timer_scheduled(id timer, int64_t interval_nanoseconds) override;
    void timer_invalidated(id timer) override;
    void tap_created() override {}
    void watch_signal(int signal_number) override;
    void run() override;
    [[noreturn]] void terminate() override;

    AudioSystem& audio() { return audio_; }
    bool interactive() const { return interactive_; }

    // The next event for the loop; nothing at the end of input.
    std::optional<Event> next_event();
    // Runs one event as the loop would.
    void execute(const Event& event);
    // Applies one command line: a world command changes the world; an event command is
    // returned for the caller to run. Malformed lines are reported with a "sim:" line.
    std::optional<Event> apply(std::string_view line);
    // One observation; `line` is without the "sim: " prefix.
    void observe(std::string_view line);
    // Prints the state snapshot.
    void print_state();

  private:
    struct Schedule {
        int64_t next_fire;
        int64_t interval;
        uint64_t order;
    };
    std::optional<Event> read_until_event();
    bool read_line(std::string& line);
    void advance_time(int64_t nanoseconds);
    void click(const std::vector<std::string>& path);
    void send_action(const std::string& selector, const std::optional<std::string>& title);

    std::istream& in_;
    std::ostream& out_;
    bool interactive_;
    int in_fd_;
    std::string in_buffer_;
    bool in_closed_ = false;
    bool banner_shown_ = false;
    std::optional<Event> pending_;
    AudioSystem audio_;
    std::vector<std::string> sounds_;
    bool symbols_ = true;
    bool button_ = true;
    bool trusted_ = true;
    bool tap_refuses_ = false;
    UntrustedTaps untrusted_taps_ = UntrustedTaps::Refused;
    bool main_thread_ = true;
    int64_t now_ = 0;
    uint64_t next_order_ = 0;
    std::map<id, Schedule> schedule_;
};

// The scripted world in place, or null when another world is.
ScriptedWorld* scripted();

// The command list printed by `help`.
const std::vector<std::string>& help_lines();

// ---- Driving the simulator from tests ----

// Installs a scripted world whose commands come from `script` and whose observations are
// collected for take_output().
void install_script(std::string_view script);
std::vector<std::string> take_output();

// Runs one event, the loop until the end of input, and the snapshot, on the scripted world in
// place.
void execute(const Event& event);
void run_loop();
void print_state();

// Virtual time.
int64_t now_nanoseconds();

// Formats a number in its shortest text that reads back exactly, in positional notation
// (1, 0, 0.65, 2.5; never 1e+06).
std::string format_number(double value);
std::string format_float(float value);
// Virtual time in seconds, exactly: 2500000000 gives "2.5".
std::string format_seconds(int64_t nanoseconds);

}  // namespace vornik::sim
