// The program's start-up sequence and its event loop.
#pragma once

namespace vornik {

// Runs vornik: builds everything, applies the saved choices, arms the hotkey and runs the event
// loop until the application terminates or the loop returns. Returns the process status.
int run();

}  // namespace vornik
