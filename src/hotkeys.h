// The fixed catalogue of hotkeys the user can choose from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform.h"

namespace vornik {

enum class HotkeyKind {
    Fn,        // the Fn/globe key, seen through its flag on modifier changes
    Modifier,  // a right-hand modifier: its key code on modifier changes, and its flag
    Key,       // an ordinary key: a key-down that is not an auto-repeat
};

struct Hotkey {
    std::string_view id;     // the value stored in the configuration file
    std::string_view label;  // the title of its menu item
    HotkeyKind kind;
    int64_t keycode;         // 0 where the kind does not use it
    CGEventFlags flag_mask;  // 0 where the kind does not use it
};

// In menu order. Row 0 is the default and the fallback for unknown ids. The key codes are data:
// Apple names them only in Carbon's Events.h (kVK_RightCommand, kVK_F13, ...).
inline constexpr std::array<Hotkey, 7> HOTKEYS = {{
    {"fn", "Fn (globe)", HotkeyKind::Fn, 0, 0},
    {"right_command", "Right Command", HotkeyKind::Modifier, 0x36, kCGEventFlagMaskCommand},
    {"right_option", "Right Option", HotkeyKind::Modifier, 0x3D, kCGEventFlagMaskAlternate},
    {"right_control", "Right Control", HotkeyKind::Modifier, 0x3E, kCGEventFlagMaskControl},
    {"f13", "F13", HotkeyKind::Key, 0x69, 0},
    {"f14", "F14", HotkeyKind::Key, 0x6B, 0},
    {"f15", "F15", HotkeyKind::Key, 0x71, 0},
}};

// The row whose id is exactly `id`; row 0 when none is.
Hotkey hotkey_by_id(std::string_view id) noexcept;

// The row whose label is exactly `label`, if any.
std::optional<Hotkey> hotkey_by_label(std::string_view label) noexcept;

}  // namespace vornik
