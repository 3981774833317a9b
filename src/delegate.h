// The action target: the run-time class "VornikDelegate" whose methods receive menu choices and
// the permission timer's ticks.
#pragma once

#include <optional>
#include <string>

#include "appkit.h"

namespace vornik {

// The implementations behind the class's nine methods, in the order they are added. Each has
// the shape of an Objective-C method taking one object (the sender, the timer or the
// notification) and returning nothing.
struct Delegate {
    static void toggle_muted_default(id self, SEL cmd, id sender) noexcept;
    static void toggle_live_default(id self, SEL cmd, id sender) noexcept;
    static void choose_hotkey(id self, SEL cmd, id sender) noexcept;
    static void choose_sound(id self, SEL cmd, id sender) noexcept;
    static void choose_volume(id self, SEL cmd, id sender) noexcept;
    static void retry_permission(id self, SEL cmd, id sender) noexcept;
    static void show_about(id self, SEL cmd, id sender) noexcept;
    static void quit(id self, SEL cmd, id sender) noexcept;
    // As the application's delegate: the application is about to terminate.
    static void application_will_terminate(id self, SEL cmd, id notification) noexcept;
};

// The message of the About dialog. Its "\n" are two characters each: the dialog script turns
// them into line breaks.
inline constexpr std::string_view ABOUT_TEXT =
    "Vornik 0.2 \xE2\x80\x94 menu-bar mic mute.\\n\\nTap your chosen key to toggle the microphone. "
    "Pick the key and the sound from the menu; choices are saved. Built to sit on the "
    "Tamsel/quarrow stack.";

// Registers "VornikDelegate" on first use (once per process) and makes the one instance.
// A refused registration or a nil instance stops the program.
objc::Ref<appkit::Object> make_delegate() noexcept;

// The title of the menu item that sent an action; nothing for a nil sender.
std::optional<std::string> item_title(appkit::Object sender);

}  // namespace vornik
