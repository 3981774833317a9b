#include "handoff.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

// Not declared by every libc's headers; passing it to posix_spawnp gives the child our
// environment.
extern char** environ;

namespace vornik {
namespace {

constexpr std::string_view SCRIPT_HEAD = "display dialog \"";
constexpr std::string_view SCRIPT_TITLE = "\" with title \"";
constexpr std::string_view SCRIPT_TAIL = "\" buttons {\"OK\"} default button \"OK\" with icon note";

// A '"' would end the script's string early; an apostrophe reads the same to the user and needs
// no escaping because no shell sees the script.
void append_unquoted(std::string& out, std::string_view text) {
    for (char c : text) out.push_back(c == '"' ? '\'' : c);
}

}  // namespace

std::string dialog_script(std::string_view title, std::string_view message) {
    std::string script;
    script.reserve(SCRIPT_HEAD.size() + message.size() + SCRIPT_TITLE.size() + title.size() +
                   SCRIPT_TAIL.size());
    script.append(SCRIPT_HEAD);
    append_unquoted(script, message);
    script.append(SCRIPT_TITLE);
    append_unquoted(script, title);
    script.append(SCRIPT_TAIL);
    return script;
}

void show_dialog(std::string_view title, std::string_view message) {
    launch_detached("osascript", {"-e", dialog_script(title, message)});
}

void open_url(std::string_view address) {
    launch_detached("open", {address});
}

void reap_finished_children() {
    // WNOHANG keeps the sweep from ever blocking the run loop. A SIGCHLD handler or SIG_IGN would
    // do the same job but change signal behaviour for the whole process. waitpid(-1) would also
    // collect children started elsewhere; this unit is the only place that starts any.
    int status = 0;
    for (;;) {
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) continue;
        if (pid == -1 && errno == EINTR) continue;
        return;  // 0: the remaining children still run; -1/ECHILD: there are none.
    }
}

void launch_detached(std::string_view program, std::initializer_list<std::string_view> args) {
    // Sweeping before each start bounds the zombies to those finished since the previous one.
    reap_finished_children();

    std::vector<std::string> copies;
    copies.reserve(args.size() + 1);
    copies.emplace_back(program);
    for (std::string_view arg : args) copies.emplace_back(arg);

    // exec would cut an argument at an embedded NUL; rather than start the child with a changed
    // argument, treat it as a failure to start.
    for (const std::string& copy : copies) {
        if (copy.find('\0') != std::string::npos) return;
    }

    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (std::string& copy : copies) argv.push_back(copy.data());
    argv.push_back(nullptr);

    // The pid is deliberately dropped: the child is never waited for or stopped, and a failure
    // to start (e.g. ENOENT) is not reported.
    pid_t pid = 0;
    (void)posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
}

}  // namespace vornik
