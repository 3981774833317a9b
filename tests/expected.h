// The system's own texts as a user meets them, written out here rather than taken from the
// program, so that a changed text shows up as a failing test.
#pragma once

#include <string_view>

namespace vornik::test {

// The message of the About dialog; each \n is the two characters backslash and n.
inline constexpr std::string_view ABOUT_TEXT =
    "Vornik 0.2 \u2014 menu-bar mic mute.\\n\\nTap your chosen key to toggle the microphone. "
    "Pick the key and the sound from the menu; choices are saved. Built to sit on the "
    "Tamsel/quarrow stack.";

// The whole script that the About action hands to osascript.
inline constexpr std::string_view ABOUT_SCRIPT =
    "display dialog \"Vornik 0.2 \u2014 menu-bar mic mute.\\n\\nTap your chosen key to toggle the "
    "microphone. Pick the key and the sound from the menu; choices are saved. Built to sit on the "
    "Tamsel/quarrow stack.\" with title \"About Vornik\" buttons {\"OK\"} default button \"OK\" "
    "with icon note";

// The About text as a desktop notification shows it: real line breaks.
inline constexpr std::string_view ABOUT_NOTIFICATION_BODY =
    "Vornik 0.2 \u2014 menu-bar mic mute.\n\nTap your chosen key to toggle the microphone. "
    "Pick the key and the sound from the menu; choices are saved. Built to sit on the "
    "Tamsel/quarrow stack.";

}  // namespace vornik::test
