// The keyboard event tap and hotkey recognition.
#pragma once

#include <atomic>

#include "platform.h"

namespace vornik {

// Set once the tap has been created, attached to the run loop and enabled; never cleared.
extern std::atomic<bool> TAP_INSTALLED;
// The tap, set once right after it was created; read by the callback to enable it again.
extern std::atomic<CFMachPortRef> TAP_REF;

// Creates and installs the tap unless it exists already. False when the system refuses it
// (no Accessibility access); nothing is written then.
bool install_tap() noexcept;

// The tap's callback: re-enables a tap the system disabled, passes every keyboard event to the
// state's hotkey recognition, and always returns the event it was given.
CGEventRef tap_callback(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                        void* user_info) noexcept;

}  // namespace vornik
