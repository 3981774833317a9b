// Waiting for Accessibility access when the system refuses the event tap.
#pragma once

#include "appkit.h"

namespace vornik {

inline constexpr std::string_view ACCESSIBILITY_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// Tells the user what to do, opens the Accessibility settings pane, shows the explaining dialog
// and schedules a 2-second retry timer on the current run loop with `delegate` as its target.
void start_permission_flow(appkit::Object delegate) noexcept;

}  // namespace vornik
