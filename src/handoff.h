// Hand-offs to system programs: informational dialogs through `osascript`, addresses through
// `open`. Every hand-off starts a child process and returns at once; nothing is reported back.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vornik {

// The one-line dialog script for `osascript -e`: the message, then the title, each with every
// '"' turned into '\''. Backslashes pass through, so "\n" (two characters) becomes a line break
// in the dialog; a text ending in a lone backslash would escape the quote that closes it.
std::string dialog_script(std::string_view title, std::string_view message);

// Shows a dialog with a note icon and one "OK" button; returns without waiting for it.
void show_dialog(std::string_view title, std::string_view message);

// Hands the address (e.g. a settings pane's URL) to `open` as its only argument.
void open_url(std::string_view address);

// Starts `program`, looked up through PATH, with `args` after it as separate arguments, no shell
// and the standard streams, environment and working directory inherited. The child is never
// waited for or stopped; a failure to start is dropped without a word.
void launch_detached(std::string_view program, std::initializer_list<std::string_view> args);

// Collects every child that has already exited, without blocking. launch_detached does this
// before each start, so finished hand-offs do not pile up as zombies.
void reap_finished_children();

}  // namespace vornik
