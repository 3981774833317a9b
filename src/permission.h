// Waiting for Accessibility access when the system refuses the event tap.
#pragma once

#include "appkit.h"

namespace vornik {

// Tells the user what to do in platform::PERMISSION_TEXTS's words (the warning line, the settings
// pane opened where there is one, the explaining dialog), then schedules a 2-second retry timer
// on the current run loop with `delegate` as its target.
void start_permission_flow(appkit::Object delegate) noexcept;

// The same with `texts`; an empty pane opens nothing.
void start_permission_flow(appkit::Object delegate,
                           const platform::PermissionTexts& texts) noexcept;

}  // namespace vornik
