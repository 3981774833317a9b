// The keyboard of an X11 desktop, as a Mac's event tap would see it.
//
// X11 reports keys by X keycode; the program recognises its hotkeys in the terms of a Mac
// keyboard (flags-changed events with device-dependent flag bits, key-downs with Mac key codes).
// The translator turns one into the other, the listener feeds it XInput 2 raw key events from
// an X display on the GLib default main context, and keyboard_visible() answers whether such
// events can be had at all. Nothing here knows the program.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "world.h"

namespace vornik::desktop {

// XKB key names with the X keycodes they sit on.
using KeyNames = std::map<std::string, unsigned, std::less<>>;

// A key the translator delivers: its XKB name and what a Mac reports for it.
struct MacKey {
    std::string_view xkb_name;
    bool modifier;               // flags-changed when true, key-down/key-up otherwise
    int64_t mac_keycode;         // the kVK_ code
    CGEventFlags modifier_mask;  // device-independent mask of its modifier; 0 for keys
    CGEventFlags device_mask;    // the NX_DEVICE* bit of this very key; 0 for keys
};

// Every key the translator delivers; the left twins are here so that the flags come out as a
// Mac sets them while both keys of a modifier are held. Key codes and the device-dependent bits
// are data: Apple names them only in Carbon's Events.h and IOKit's IOLLEvent.h.
inline constexpr std::array<MacKey, 9> MAC_KEYS = {{
    {"LCTL", true, 59, kCGEventFlagMaskControl, 0x1},
    {"RCTL", true, 62, kCGEventFlagMaskControl, 0x2000},
    {"LALT", true, 58, kCGEventFlagMaskAlternate, 0x20},
    {"RALT", true, 61, kCGEventFlagMaskAlternate, 0x40},
    {"LWIN", true, 55, kCGEventFlagMaskCommand, 0x8},
    {"RWIN", true, 54, kCGEventFlagMaskCommand, 0x10},
    {"FK13", false, 105, 0, 0},
    {"FK14", false, 107, 0, 0},
    {"FK15", false, 113, 0, 0},
}};

// A Mac sets this on every keyboard event it delivers.
inline constexpr CGEventFlags NON_COALESCED = kCGEventFlagMaskNonCoalesced;

// Raw key presses and releases in, Mac-shaped events out. Pure: no X connection needed.
class KeyTranslator {
  public:
    explicit KeyTranslator(const KeyNames& names = {}) { set_names(names); }

    // The keymap changed. Keys held stay held and count under their new names.
    void set_names(const KeyNames& names);

    // The event a Mac would deliver for this press or release of an X keycode, or nothing for
    // a key the program never listens to (and for a modifier's repeat, which a Mac never sends).
    std::optional<sim::TapEvent> translate(unsigned keycode, bool down) noexcept;

  private:
    static constexpr unsigned KEYCODES = 256;  // X keycodes are 8..255
    static constexpr int8_t NONE = -1;

    CGEventFlags flags() const noexcept;

    std::array<int8_t, KEYCODES> key_of_code_{};           // index into MAC_KEYS, or NONE
    std::array<unsigned, MAC_KEYS.size()> code_of_key_{};  // 0 when the name is absent
    std::bitset<KEYCODES> down_;
};

// Listens to every key of one X display through XInput 2.2 raw events (seen whichever window
// has the focus, and while another client grabs the keyboard) and hands the translated events
// to `sink` from the GLib default main context. Key names are read from XKB and read again
// whenever the keymap changes.
class KeyListener {
  public:
    using Sink = std::function<void(const sim::TapEvent&)>;
    using Lost = std::function<void()>;

    // Null when the display cannot be opened or lacks XInput 2.2 or XKB. `display_name` null
    // means $DISPLAY. When the connection breaks, the listener closes it, leaves the loop and
    // calls `lost` once; the process goes on. `sink` and `lost` may destroy the listener.
    static std::unique_ptr<KeyListener> open(const char* display_name, Sink sink, Lost lost);
    ~KeyListener();
    KeyListener(const KeyListener&) = delete;
    KeyListener& operator=(const KeyListener&) = delete;

    // Whether the display is still connected.
    bool connected() const noexcept;
    // The keycodes the keys of MAC_KEYS sit on now.
    const KeyNames& names() const noexcept;

    struct Impl;

  private:
    explicit KeyListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether global keys can be seen: the desktop's answer to AXIsProcessTrusted. True when the
// display (null: $DISPLAY) opens and has what KeyListener needs (XInput 2.2, XKB), and the
// session is not a Wayland one, whose compositor shows X11 clients only the keys typed into
// their own windows. Opens and closes a connection on every call (under a millisecond on a
// local server), so that a display that appears or goes away is noticed.
bool keyboard_visible(const char* display_name = nullptr);

// Whether the environment says this is a Wayland session.
bool wayland_session();

}  // namespace vornik::desktop
