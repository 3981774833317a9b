// Hand-offs to other programs: informational dialogs through a script runner (`osascript`) or
// as desktop notifications (`notify-send`), addresses through an opener (`open`, `xdg-open`).
// platform.h picks the programs. Every hand-off starts a child process and returns at once;
// nothing is reported back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace vornik {

// A child's argument list, the program first.
using Command = std::vector<std::string>;

// The one-line dialog script for `osascript -e`: the message, then the title, each with every
// '"' turned into '\''. Backslashes pass through, so "\n" (two characters) becomes a line break
// in the dialog; a text ending in a lone backslash would escape the quote that closes it.
std::string dialog_script(std::string_view title, std::string_view message);

// The body argument of `notify-send` that shows `message` as the dialog script would: each "\n"
// (two characters) a line break, each "\\" one backslash, every other byte as it is.
// notify-send reads C escapes in its body, so every backslash left is passed on doubled.
std::string notification_body(std::string_view message);

// The child that shows the dialog: `program -e SCRIPT`, or `program --app-name=Vornik -- TITLE
// BODY` for a notification (after "--" a title starting with '-' is no option).
Command dialog_command(const platform::Handoffs& handoffs, std::string_view title,
                       std::string_view message);

// The child that opens `address`: the opener with the address as its only argument.
Command open_command(const platform::Handoffs& handoffs, std::string_view address);

// Shows a dialog with one "OK" button (or a notification) through platform::HANDOFFS; returns
// without waiting for it.
void show_dialog(std::string_view title, std::string_view message);

// Hands the address (e.g. a settings pane's URL) to platform::HANDOFFS's opener.
void open_url(std::string_view address);

// Starts command[0], looked up through PATH unless it holds a '/', with the rest as separate
// arguments and no shell. The child gets /dev/null as standard input, the program's standard
// output and error (/dev/null for one that is closed), no other descriptor, every signal
// unblocked, and SIGPIPE, SIGHUP, SIGINT and SIGTERM at their defaults; the environment and
// working directory are inherited. It is never waited for or stopped; a failure
// to start is dropped without a word.
void launch_detached(const Command& command);

// Collects every child that has already exited, without blocking. launch_detached does this
// before each start, so finished hand-offs do not pile up as zombies.
void reap_finished_children();

}  // namespace vornik
