// Every way out of the program leaves the microphone live: "Quit Vornik", the system's
// terminate: (log-out, shut-down) and the termination signals (SIGTERM, SIGINT, SIGHUP).
#pragma once

#include "appkit.h"

namespace vornik {

// Makes the microphone live, unless the way out already did; the result is ignored. Runs on the
// main thread, as the application is about to terminate.
void leave_microphone_live() noexcept;

// Notes that the microphone was just made live on the way out, so that the application's
// will-terminate moment does not do it a second time.
void mark_microphone_left_live() noexcept;

// Makes `delegate` the application's delegate, so that its applicationWillTerminate: runs at
// every terminate:, and turns SIGTERM, SIGINT and SIGHUP into terminate: on the main queue: the
// signal itself only wakes the run loop, the unmute runs on the main thread.
void arm_termination(appkit::Application app, appkit::Object delegate) noexcept;

}  // namespace vornik
