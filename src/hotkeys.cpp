/*
 * Scans the catalogue in menu order for an exact, case-sensitive match and returns a copy of the
 * row.
 */
#include "hotkeys.h"

namespace vornik {

Hotkey hotkey_by_id(std::string_view id) noexcept {
    for (const Hotkey& row : HOTKEYS)
        if (row.id == id) return row;
    return HOTKEYS[0];
}

std::optional<Hotkey> hotkey_by_label(std::string_view label) noexcept {
    for (const Hotkey& row : HOTKEYS)
        if (row.label == label) return row;
    return std::nullopt;
}

}  // namespace vornik
