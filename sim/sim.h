// The simulated macOS that vornik runs against on Linux.
//
// Two halves meet here. The stand-ins (AppKit classes, CoreAudio calls, event taps, the run
// loop, trust) keep the state of the objects the program made and are what the program calls.
// The world says what exists outside the program (devices, sounds, symbols, whether taps are
// allowed), delivers events and time, and is told what the program did. The scripted world
// reads line commands; other worlds can be put behind the same interface.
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

#include "macos_sim.h"

namespace vornik::sim {

// ---- What the world delivers ----

// A keyboard event or a tap-disabled notification, as the tap's callback sees it.
struct TapEvent {
    CGEventType type = kCGEventNull;
    CGEventFlags flags = 0;
    int64_t keycode = 0;
    int64_t autorepeat = 0;
};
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
using Event = std::variant<TapEvent, Click, Send, Wait, ShowState, ShowHelp>;

// ---- The audio hardware as the world has it ----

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

// ---- The seam ----

class World {
  public:
    virtual ~World() = default;

    // Facts.
    virtual AudioSystem& audio() = 0;
    virtual bool has_sound(std::string_view name) const = 0;
    virtual bool has_symbols() const = 0;
    virtual bool has_button() const = 0;
    virtual bool trusted() const = 0;
    virtual bool taps_refused() const = 0;
    virtual bool on_main_thread() const = 0;

    // The next event for the run loop; nothing at the end of input.
    virtual std::optional<Event> next_event() = 0;

    // What the program did, and the simulator's own lines; each `line` is without the
    // "sim: " prefix.
    virtual void observe(std::string_view line) = 0;
};

// A world read from line commands. World commands before the first event command are applied
// by start(); later ones as next_event() reaches them.
class ScriptedWorld final : public World {
  public:
    // `in` and `out` must outlive the world. `interactive` adds the help banner and prompts.
    ScriptedWorld(std::istream& in, std::ostream& out, bool interactive);
    void start();

    AudioSystem& audio() override { return audio_; }
    bool has_sound(std::string_view name) const override;
    bool has_symbols() const override { return symbols_; }
    bool has_button() const override { return button_; }
    bool trusted() const override { return trusted_; }
    bool taps_refused() const override { return tap_refuses_; }
    bool on_main_thread() const override { return main_thread_; }
    std::optional<Event> next_event() override;
    void observe(std::string_view line) override;

    // Applies one command line: a world command changes the world; an event command is
    // returned for the caller to run. Malformed lines are reported with a "sim:" line.
    std::optional<Event> apply(std::string_view line);

  private:
    std::optional<Event> read_until_event();

    std::istream& in_;
    std::ostream& out_;
    bool interactive_;
    bool banner_shown_ = false;
    std::optional<Event> pending_;
    AudioSystem audio_;
    std::vector<std::string> sounds_;
    bool symbols_ = true;
    bool button_ = true;
    bool trusted_ = true;
    bool tap_refuses_ = false;
    bool main_thread_ = true;
};

// The command list printed by `help`.
const std::vector<std::string>& help_lines();

// ---- Driving and inspecting the simulator ----

// The current world. The first use without install() reads the world from standard input,
// prints observations to standard output, and is interactive when standard input is a terminal.
World& world();

// Replaces the world and clears every stand-in's state (devices, taps, timers, clock, the call
// record). Objects that the program still holds stay valid.
void install(std::unique_ptr<World> world);

// For tests: a scripted world whose commands come from `script` and whose observations are
// collected for take_output().
void install_script(std::string_view script);
std::vector<std::string> take_output();

// Runs one event as the run loop would.
void execute(const Event& event);

// Runs the event loop until the end of input.
void run_loop();

// Prints the state snapshot.
void print_state();

// One CoreAudio call, as the program made it.
struct AudioCall {
    enum Kind { Get, Has, Set } kind;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    UInt32 qualifier_size;
    bool qualifier_null;
    UInt32 data_size;  // for Get: the size passed in
    std::optional<UInt32> written_u32;
    std::optional<Float32> written_f32;
    OSStatus status;  // for Has: 1 present, 0 absent
};
const std::vector<AudioCall>& audio_calls();
void clear_audio_calls();

// The arguments of every CGEventTapCreate call, refused or not.
struct TapRequest {
    CGEventTapLocation location;
    CGEventTapPlacement placement;
    CGEventTapOptions options;
    CGEventMask mask;
    void* user_info;
    bool created;
};
const std::vector<TapRequest>& tap_requests();

enum class TapState { None, Enabled, Disabled };
TapState tap_state();

int64_t now_nanoseconds();
size_t valid_timers();

// Objects autoreleased while no pool was in place (a leak on macOS).
size_t autoreleased_without_pool();
// The reference count of a simulated object.
long retain_count(id object);
// Number of simulated objects alive.
size_t live_objects();
// What AppKit keeps but the program never reads back: an image's accessibility description and
// a menu item's key equivalent ("" for none).
std::string image_description(id image);
std::string key_equivalent(id item);

// Formats a number in its shortest text that reads back exactly, in positional notation
// (1, 0, 0.65, 2.5; never 1e+06).
std::string format_number(double value);
std::string format_float(float value);
// Virtual time in seconds, exactly: 2500000000 gives "2.5".
std::string format_seconds(int64_t nanoseconds);

}  // namespace vornik::sim
