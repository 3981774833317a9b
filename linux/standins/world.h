// The seam between the stand-ins and the world behind them.
//
// The stand-ins (AppKit and Foundation classes, the CoreAudio object model, event taps, the run
// loop, timers, trust) keep the state of the objects the program made. Everything outside the
// program comes from one World: which devices and sounds exist, whether a tap may be made, time,
// the loop and its events. The stand-ins tell the world what the program did, in typed calls;
// turning that into text, D-Bus signals or sound is the world's own business.
//
// Two worlds fill it in files of their own: the scripted world (line commands, virtual time) and
// the desktop world (PulseAudio, a StatusNotifierItem tray, X11 key events, a GLib loop).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "macos_sim.h"

namespace vornik::sim {

// A keyboard event or a tap-disabled notification, as a tap's callback sees it.
struct TapEvent {
    CGEventType type = kCGEventNull;
    CGEventFlags flags = 0;
    int64_t keycode = 0;
    int64_t autorepeat = 0;
};

// One audio property, as the CoreAudio stand-in resolved it from an address. Addresses that name
// none of these never reach the world.
enum class AudioProperty {
    DefaultInputDevice,  // of the system object, global scope, main element
    Mute,                // of a device, input scope; the element as given
    VolumeScalar,        // of a device, input scope; the element as given
};
struct AudioTarget {
    AudioObjectID object = 0;
    AudioProperty property = AudioProperty::Mute;
    AudioObjectPropertyElement element = 0;
};
// A device id or a mute switch is a UInt32, a volume a Float32.
using AudioValue = std::variant<UInt32, Float32>;

// What a tap request gets while the process is not trusted (a trusted process gets its tap
// unless taps are refused).
enum class UntrustedTaps {
    Refused,  // no tap
    Reduced,  // a tap whose mask lost the key-down bit, as Apple documents
};

// One item of the status menu, as the stand-ins hold it.
struct MenuNode {
    uint64_t serial = 0;  // the item's identity for its whole life; never 0
    std::string title;
    bool separator = false;
    bool has_action = false;
    bool on = false;
    std::vector<MenuNode> children;  // the items of its submenu, if it has one
    bool has_submenu = false;
};

class World {
  public:
    virtual ~World() = default;

    // ---- Facts ----
    virtual bool has_sound(std::string_view name) const = 0;
    virtual bool has_symbols() const = 0;
    virtual bool has_button() const = 0;
    virtual bool trusted() const = 0;
    virtual bool taps_refused() const = 0;
    virtual UntrustedTaps untrusted_taps() const = 0;
    virtual bool on_main_thread() const = 0;

    // ---- The audio hardware ----
    virtual bool audio_has(const AudioTarget& target) = 0;
    // Non-zero statuses are passed to the program as CoreAudio's.
    virtual OSStatus audio_read(const AudioTarget& target, AudioValue& value) = 0;
    virtual OSStatus audio_write(const AudioTarget& target, const AudioValue& value) = 0;

    // ---- What the program did ----
    // The status button was given an image: its symbol and description, both empty for none.
    virtual void image_set(std::string_view symbol, std::string_view description) = 0;
    // The status menu's tree or an item's state changed; menu_tree() has the new one.
    virtual void menu_changed() = 0;
    virtual void sound_played(std::string_view name, float volume) = 0;
    virtual void sound_stopped(std::string_view name) = 0;
    // Something the program did that a real system would not accept quietly: a message its target
    // does not understand, an altered event (after which the process aborts).
    virtual void fault(std::string_view what) = 0;
    // The program hands something to another program (argv, program first). True when the
    // world showed it instead; otherwise it is really started.
    virtual bool show_handoff(const std::vector<std::string>& argv) = 0;

    // ---- Time and the loop ----
    // Nanoseconds on the world's clock: virtual in the scripted world, monotonic on the desktop.
    virtual int64_t now() const = 0;
    // A timer was scheduled or invalidated; fire_timer() fires it when it falls due.
    virtual void timer_scheduled(id timer, int64_t interval_nanoseconds) = 0;
    virtual void timer_invalidated(id timer) = 0;
    // A tap was created and may receive events from now on.
    virtual void tap_created() = 0;
    // A signal the program wants to hear of through a dispatch source; signal_arrived() tells.
    virtual void watch_signal(int signal_number) = 0;
    // Runs the application's loop until its end (the end of the script) or termination.
    virtual void run() = 0;
    // The application terminates: will-terminate has run. Does not return.
    [[noreturn]] virtual void terminate() = 0;
};

// ---- What a world calls in the stand-ins ----

// The current world; the first use without install() makes the linked world's default.
World& world();
// Replaces the world and clears every stand-in's state (taps, timers, the status bar, sounds, the
// call record). Objects that the program still holds stay valid.
void install(std::unique_ptr<World> world);

// Delivers a keyboard event to every tap that exists, is attached, enabled and selects it.
void deliver(const TapEvent& event);
// Fires one scheduled timer now (the world decided it is due).
void fire_timer(id timer);
// The status menu as the stand-ins hold it; empty when there is none.
std::vector<MenuNode> menu_tree();
// Chooses the item with that serial: its action is sent to its target with the item as sender.
// False when no item of the status menu has that serial and an action.
bool click_serial(uint64_t serial);
// Sends `selector` to the status menu's target, with a nil sender or with a new item titled
// `title` that is in no menu. False when the menu has no target.
bool send_to_menu_target(const std::string& selector, const std::optional<std::string>& title);
// Runs the program's handlers of a watched signal.
void signal_arrived(int signal_number);
// The system asks the application to terminate, from outside the program.
void request_terminate();
// The symbol shown on the status button, or "" for none.
std::string icon_name();

// Made by the world linked into the binary, on the first use of world(): each world's
// default_world.cpp defines it.
std::unique_ptr<World> make_default_world();

}  // namespace vornik::sim
