// The status item, its two icons and the menu tree.
#pragma once

#include <string_view>

#include "appkit.h"

namespace vornik {

// The system symbol image `name`; stops the program when the system has no such symbol.
objc::Ref<appkit::Image> sf_image(std::string_view name, std::string_view description) noexcept;

// A menu item with an action sent to `target`, and no key equivalent.
objc::Ref<appkit::MenuItem> make_item(std::string_view title, SEL action,
                                      appkit::Object target) noexcept;

// An item without action or target that opens `submenu`.
objc::Ref<appkit::MenuItem> make_submenu_root(std::string_view title,
                                              appkit::Menu submenu) noexcept;

inline constexpr std::string_view MUTED_DEFAULT_TITLE = "Toggle \xC2\xB7 muted by default";
inline constexpr std::string_view LIVE_DEFAULT_TITLE = "Toggle \xC2\xB7 live by default";

// Everything the menu bar shows, as built at start-up.
struct StatusMenu {
    objc::Ref<appkit::StatusItem> status_item;
    objc::Ref<appkit::Button> button;
    objc::Ref<appkit::Image> live_icon;
    objc::Ref<appkit::Image> muted_icon;
    objc::Ref<appkit::Menu> menu;
    objc::Ref<appkit::MenuItem> muted_default_item;
    objc::Ref<appkit::MenuItem> live_default_item;
    objc::Ref<appkit::Menu> hotkey_menu;
    objc::Ref<appkit::Menu> sound_menu;
    objc::Ref<appkit::Menu> volume_menu;
};

// The status item with its button showing the live icon. Stops when the item has no button or
// a symbol is missing.
StatusMenu make_status_item() noexcept;

// Builds the menu with `target` as the target of every item with an action, and attaches it.
void build_menu(StatusMenu& status, appkit::Object target) noexcept;

}  // namespace vornik
