// D-Bus fixtures: a private dbus-daemon per fixture, helper processes on it (the fake
// StatusNotifierWatcher and notification server in tests/helpers/), and bounded waits that
// iterate the default GMainContext, so that the code under test keeps running while a test waits.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vornik::test {

using std::chrono::milliseconds;

// Generous: a loaded CI machine may be slow, and nothing waits this long when all is well.
inline constexpr milliseconds WAIT_LIMIT{10000};

// Iterates the default GMainContext until `done()` or until `limit` has passed; returns done().
inline bool pump_until(const std::function<bool()>& done, milliseconds limit = WAIT_LIMIT) {
    bool expired = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    return done();
}

// A child process whose standard output is read line by line on the default GMainContext.
class Helper {
  public:
    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { stop(); }

    // Starts `argv` with `env` added to this process's environment; stderr goes to `log`.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& log = "/dev/null") {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            return false;
        }
        fd_ = out[0];
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        watch_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               on_readable, this);
        return true;
    }

    // The next line of output, waiting for it at most `limit`; nullopt when none came.
    std::optional<std::string> next_line(milliseconds limit = WAIT_LIMIT) {
        if (!pump_until([&] { return buffer_.find('\n') != std::string::npos || eof_; }, limit))
            return std::nullopt;
        const size_t end = buffer_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }

    // Ends the process (SIGTERM) and reaps it.
    void stop() {
        if (watch_ != 0) g_source_remove(watch_);
        watch_ = 0;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        buffer_.clear();
        eof_ = false;
    }

    pid_t pid() const { return pid_; }

  private:
    static gboolean on_readable(gint fd, GIOCondition, gpointer data) {
        auto* self = static_cast<Helper*>(data);
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0) {
                self->buffer_.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
            if (n < 0 && errno == EINTR) continue;
            self->eof_ = true;
            self->watch_ = 0;
            return G_SOURCE_REMOVE;
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    guint watch_ = 0;
    std::string buffer_;
    bool eof_ = false;
};

// A private session bus in a temporary folder, for one fixture.
class PrivateBus {
  public:
    PrivateBus() {
        char dir[] = "/tmp/vornik-bus-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        address_ = "unix:path=" + dir_ + "/bus";
        // The daemon prints its address once it listens.
        if (daemon_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                           "--address=" + address_, "--print-address=1"},
                          {}, dir_ + "/dbus.log"))
            ready_ = daemon_.next_line().has_value();
    }
    ~PrivateBus() {
        daemon_.stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }
    // What a child process needs to find this bus as its session bus.
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

    // A new connection to the bus (the caller owns it), or nullptr.
    GDBusConnection* connect() const {
        GError* error = nullptr;
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error != nullptr) {
            ADD_FAILURE() << "connecting to " << address_ << ": " << error->message;
            g_error_free(error);
        }
        return c;
    }

    // Starts a Python helper from tests/helpers on this bus and waits for its "ready" line.
    bool start_helper(Helper& helper, const std::string& script,
                      const std::vector<std::string>& args = {}) const {
        // Debian's interpreter, where python3-gi lives, whatever python3 is first on PATH.
        std::vector<std::string> argv = {
            "/usr/bin/python3", "-u", std::string(VORNIK_SOURCE_DIR) + "/tests/helpers/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        // Records are UTF-8 whatever the locale.
        if (!helper.start(argv, {env(), "PYTHONIOENCODING=utf-8"}, dir_ + "/" + script + ".log"))
            return false;
        return helper.next_line() == std::optional<std::string>("ready");
    }

  private:
    std::string dir_;
    std::string address_;
    Helper daemon_;
    bool ready_ = false;
};

// A method call made asynchronously and waited for on the default GMainContext, so that a
// service on the same thread can answer it. Returns the reply, or nullptr with `error` set.
inline GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
                      const char* method, GVariant* params, std::string* error = nullptr) {
    struct Result {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } result;
    g_dbus_connection_call(
        c, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* e = nullptr;
            r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
            if (e != nullptr) {
                r->error = e->message;
                g_error_free(e);
            }
            r->done = true;
        },
        &result);
    if (!pump_until([&] { return result.done; })) ADD_FAILURE() << method << " got no reply";
    if (error != nullptr) *error = result.error;
    return result.reply;
}

// A property read over org.freedesktop.DBus.Properties.Get; nullptr when it failed.
inline GVariant* get_property(GDBusConnection* c, const char* dest, const char* path,
                              const char* iface, const char* name) {
    GVariant* reply = call(c, dest, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", iface, name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// The signals one connection hears from one sender, as "Member params" lines.
class SignalLog {
  public:
    SignalLog(GDBusConnection* c, const char* sender) : connection_(c) {
        id_ = g_dbus_connection_signal_subscribe(
            c, sender, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char* member,
               GVariant* params, gpointer data) {
                gchar* text = g_variant_print(params, FALSE);
                static_cast<SignalLog*>(data)->lines.push_back(std::string(member) + " " + text);
                g_free(text);
            },
            this, nullptr);
        // The bus adds the match rule when it reads it, and a signal sent before that is not
        // delivered. The bus reads one connection's messages in order: a call answered after
        // the rule means the rule is in place.
        GVariant* id = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetId", nullptr);
        if (id != nullptr) g_variant_unref(id);
    }
    ~SignalLog() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
    SignalLog(const SignalLog&) = delete;
    SignalLog& operator=(const SignalLog&) = delete;

    // Waits until a line starting with `member` has come; true when one did.
    bool wait_for(const std::string& member, milliseconds limit = WAIT_LIMIT) {
        return pump_until([&] { return has(member); }, limit);
    }
    bool has(const std::string& member) const {
        for (const std::string& line : lines)
            if (line.compare(0, member.size() + 1, member + " ") == 0) return true;
        return false;
    }

    std::vector<std::string> lines;

  private:
    GDBusConnection* connection_;
    guint id_ = 0;
};

}  // namespace vornik::test
