#include "handoff.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Not declared by every libc's headers; passing it to posix_spawnp gives the child our
// environment.
extern char** environ;

namespace vornik {
namespace {

constexpr std::string_view SCRIPT_HEAD = "display dialog \"";
constexpr std::string_view SCRIPT_TITLE = "\" with title \"";
constexpr std::string_view SCRIPT_TAIL = "\" buttons {\"OK\"} default button \"OK\" with icon note";

constexpr std::string_view APP_NAME_OPTION = "--app-name=Vornik";
constexpr std::string_view END_OF_OPTIONS = "--";

constexpr const char* NULL_DEVICE = "/dev/null";

// The program ignores SIGPIPE and may ignore these for its own handling of them; a child must
// not start out deaf to them.
constexpr int SIGNALS_RESET_IN_CHILD[] = {SIGPIPE, SIGHUP, SIGINT, SIGTERM};

// A '"' would end the script's string early; an apostrophe reads the same to the user and needs
// no escaping because no shell sees the script.
void append_unquoted(std::string& out, std::string_view text) {
    for (char c : text) out.push_back(c == '"' ? '\'' : c);
}

// The file actions and attributes of one start, destroyed whatever happens.
class SpawnSetup {
  public:
    SpawnSetup() {
        actions_ready_ = posix_spawn_file_actions_init(&actions_) == 0;
        attributes_ready_ = posix_spawnattr_init(&attributes_) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
        if (attributes_ready_) posix_spawnattr_destroy(&attributes_);
    }

    // The child's descriptors and signals as launch_detached promises them; false when any
    // piece cannot be set up.
    bool prepare() {
        if (!actions_ready_ || !attributes_ready_) return false;
        // A dialog has nothing to read; it must not take the program's input.
        const int input =
            posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, NULL_DEVICE, O_RDONLY, 0);
        if (input != 0) return false;
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            // A closed one gets /dev/null, so that nothing the child opens lands in its place.
            const int rc =
                fcntl(fd, F_GETFD) == -1
                    ? posix_spawn_file_actions_addopen(&actions_, fd, NULL_DEVICE, O_WRONLY, 0)
                    : platform::spawn_keep_descriptor(&actions_, fd);
            if (rc != 0) return false;
        }
        auto flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (platform::spawn_close_other_descriptors(&actions_, &flags) != 0) return false;

        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal_number : SIGNALS_RESET_IN_CHILD) sigaddset(&defaults, signal_number);
        sigset_t unblocked;
        sigemptyset(&unblocked);
        return posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
               posix_spawnattr_setsigmask(&attributes_, &unblocked) == 0 &&
               posix_spawnattr_setflags(&attributes_, flags) == 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
};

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

std::string notification_body(std::string_view message) {
    std::string body;
    body.reserve(message.size());
    for (size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        const char next = i + 1 < message.size() ? message[i + 1] : '\0';
        if (c != '\\') {
            body.push_back(c);
        } else if (next == 'n') {
            body.push_back('\n');
            ++i;
        } else {
            // notify-send reads "\\" as one backslash; a pair in the message is one already.
            body.append("\\\\");
            if (next == '\\') ++i;
        }
    }
    return body;
}

Command dialog_command(const platform::Handoffs& handoffs, std::string_view title,
                       std::string_view message) {
    const std::string program(handoffs.dialog_program);
    if (handoffs.dialog == platform::DialogKind::notification) {
        return {program, std::string(APP_NAME_OPTION), std::string(END_OF_OPTIONS),
                std::string(title), notification_body(message)};
    }
    return {program, "-e", dialog_script(title, message)};
}

Command open_command(const platform::Handoffs& handoffs, std::string_view address) {
    return {std::string(handoffs.opener), std::string(address)};
}

void show_dialog(std::string_view title, std::string_view message) {
    launch_detached(dialog_command(platform::HANDOFFS, title, message));
}

void open_url(std::string_view address) {
    launch_detached(open_command(platform::HANDOFFS, address));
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

void launch_detached(const Command& command) {
    // Sweeping before each start bounds the zombies to those finished since the previous one.
    reap_finished_children();
    if (command.empty()) return;

    // exec would cut an argument at an embedded NUL; rather than start the child with a changed
    // argument, treat it as a failure to start.
    for (const std::string& arg : command) {
        if (arg.find('\0') != std::string::npos) return;
    }

    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (!setup.prepare()) return;

    // The pid is deliberately dropped: the child is never waited for or stopped, and a failure
    // to start (e.g. ENOENT) is not reported.
    pid_t pid = 0;
    (void)platform::spawn_program(&pid, argv[0], setup.actions(), setup.attributes(), argv.data(),
                                  environ);
}

}  // namespace vornik
