// The Linux vornik end to end on real components that each test starts for itself: a PulseAudio
// daemon with a sine source as the microphone, a private D-Bus bus with a fake tray watcher and
// a fake notification server, and Xvfb. The program is driven from outside only: dbusmenu clicks,
// XTEST key presses and signals; what it did is read back from the sound server, the bus and the
// configuration file.
#include <sys/stat.h>

#include <map>

#include "app_state.h"
#include "dbus_fixture.h"
#include "e2e.h"
#include "hotkeys.h"
#include "pulse_fixture.h"
#include "status_menu.h"
#include "x_fixture.h"

namespace vornik::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const std::string LIVE_ICON = "audio-input-microphone-symbolic";
const std::string MUTED_ICON = "microphone-sensitivity-muted-symbolic";
const std::string NO_TRAY = "[tray] no system tray found \xE2\x80\x94 the hotkey still works";

// X keycodes of Debian's evdev keymap.
constexpr int X_RIGHT_CONTROL = 105;
constexpr int X_LETTER_A = 38;
constexpr int X_F13 = 191;
// Fn has no X11 key; the default hotkey never fires, whatever is pressed.
constexpr int X_FN_FREE_KEY = X_RIGHT_CONTROL;

// Polls `done` with a deadline, iterating the default GMainContext between tries so that the
// helpers on it keep reading.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// One menu entry of GetLayout: its id, label, check state and children.
struct Entry {
    int32_t id = 0;
    std::string label;
    bool separator = false;
    int toggle_state = -1;  // -1 without a toggle
    std::vector<Entry> children;
};

Entry parse_entry(GVariant* node) {
    Entry e;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &e.id, &props, &children);
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const char* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &name, &value)) {
        const std::string key = name;
        if (key == "label") e.label = g_variant_get_string(value, nullptr);
        if (key == "type")
            e.separator = std::string(g_variant_get_string(value, nullptr)) == "separator";
        if (key == "toggle-state") e.toggle_state = g_variant_get_int32(value);
        g_variant_unref(value);
    }
    g_variant_iter_init(&it, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&it, "v", &child)) {
        e.children.push_back(parse_entry(child));
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return e;
}

// The layout as text: one line per entry, indented by depth, with the label and a check box
// ("[x]", "[ ]") where the entry has one.
void describe(const Entry& e, int depth, std::string& out) {
    if (depth > 0) {
        out += std::string(2 * (depth - 1), ' ');
        out += e.separator ? "----" : e.label;
        if (e.toggle_state >= 0) out += e.toggle_state == 1 ? " [x]" : " [ ]";
        out += "\n";
    }
    for (const Entry& c : e.children) describe(c, depth + 1, out);
}

const Entry* find_path(const Entry& root, const std::vector<std::string>& path) {
    const Entry* at = &root;
    for (const std::string& title : path) {
        const Entry* next = nullptr;
        for (const Entry& c : at->children)
            if (!c.separator && c.label == title) next = &c;
        if (next == nullptr) return nullptr;
        at = next;
    }
    return at;
}

// The program's menu as a tray host shows it, with the given choices ticked.
std::string program_layout(bool live, std::string_view hotkey, std::string_view sound,
                           std::string_view volume) {
    auto check = [](bool on) { return std::string(on ? " [x]\n" : " [ ]\n"); };
    std::string s;
    s += std::string(MUTED_DEFAULT_TITLE) + check(!live);
    s += std::string(LIVE_DEFAULT_TITLE) + check(live);
    s += "----\n";
    s += "Toggle Key\n";
    for (const Hotkey& h : HOTKEYS) s += "  " + std::string(h.label) + check(h.label == hotkey);
    s += "Sound\n";
    for (std::string_view name : SOUNDS) s += "  " + std::string(name) + check(name == sound);
    s += "Volume\n";
    for (const NamedVolume& v : VOLUMES) s += "  " + std::string(v.name) + check(v.name == volume);
    s += "----\n";
    s += "About Vornik\nQuit Vornik\n";
    return s;
}

class DesktopE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto failed = pulse.start();
        ASSERT_EQ(failed, std::nullopt) << *failed;
        ASSERT_TRUE(bus.ready()) << "no private dbus-daemon";
        ASSERT_TRUE(bus.start_helper(watcher, "fake_watcher.py"));
        ASSERT_TRUE(bus.start_helper(notifications, "fake_notifications.py"));
        client = bus.connect();
        ASSERT_NE(client, nullptr);
        char tmpl[] = "/tmp/vornik-desktop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root / "home";
        bin = root / "bin";
        fs::create_directories(home);
        fs::create_directories(bin);
        // xdg-open would look for a desktop to hand the address to; record it instead.
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                         (root / "xdg-open.log").string() + "'\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    void TearDown() override {
        if (program) {
            ::kill(program->pid(), SIGKILL);
            program.reset();
        }
        if (client != nullptr) g_object_unref(client);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Starts vornik with `display` as DISPLAY ("" for none) and waits for its start-up line.
    void start(const std::string& display) {
        std::vector<std::string> env;
        static const char* const OWN[] = {"HOME=",
                                          "PATH=",
                                          "DISPLAY=",
                                          "WAYLAND_DISPLAY=",
                                          "XDG_SESSION_TYPE=",
                                          "DBUS_SESSION_BUS_ADDRESS=",
                                          "PULSE_",
                                          "XDG_CONFIG_HOME=",
                                          "XDG_RUNTIME_DIR="};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            bool own = false;
            for (const char* prefix : OWN) own = own || v.rfind(prefix, 0) == 0;
            if (!own) env.emplace_back(v);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
        env.push_back(bus.env());
        env.push_back("PULSE_SERVER=" + pulse.server());
        env.push_back("PULSE_COOKIE=" + pulse.dir() + "/cookie");
        env.push_back("XDG_RUNTIME_DIR=" + pulse.dir());
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        program =
            std::make_unique<Process>(std::vector<std::string>{VORNIK_DESKTOP_BINARY}, env, root);
        ASSERT_TRUE(wait_err(says::RUNNING)) << program->err_text();
        const auto registered = watcher.next_line();
        ASSERT_TRUE(registered.has_value()) << "the item never registered";
        // "registered <sender> <service>"
        service = registered->substr(registered->rfind(' ') + 1);
        ASSERT_THAT(service, HasSubstr("org.kde.StatusNotifierItem-"));
    }

    bool wait_err(const std::string& line) {
        return program->pump([&] { return program->err_text().find(line) != std::string::npos; });
    }

    fs::path config_file() const { return home / ".config" / "vornik" / "config"; }
    std::string config() const { return read_file(config_file()); }

    bool source_muted() const {
        return pulse.pactl({"get-source-mute", "mic"}).find("yes") != std::string::npos;
    }

    std::string icon() {
        GVariant* v = get_property(client, service.c_str(), "/StatusNotifierItem",
                                   "org.kde.StatusNotifierItem", "IconName");
        if (v == nullptr) return "?";
        std::string name = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
        return name;
    }

    Entry layout() {
        GVariant* reply =
            call(client, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (reply == nullptr) return {};
        uint32_t revision = 0;
        GVariant* tree = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &tree);
        Entry root = parse_entry(tree);
        g_variant_unref(tree);
        g_variant_unref(reply);
        return root;
    }

    std::string layout_text() {
        std::string out;
        describe(layout(), 0, out);
        return out;
    }

    void click(const std::vector<std::string>& path) {
        const Entry root = layout();
        const Entry* item = find_path(root, path);
        ASSERT_NE(item, nullptr) << "no item " << path.back();
        GVariant* reply =
            call(client, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", item->id, "clicked", g_variant_new_int32(0), 0u));
        if (reply != nullptr) g_variant_unref(reply);
    }

    // The samples the sound server was given to play: each sound is uploaded when first played.
    bool played(const std::string& sound) const {
        return pulse.pactl({"list", "short", "samples"}).find(sound) != std::string::npos;
    }

    // Presses keys on the X display with the XTEST helper: "press 105 release 105".
    void keys(const std::string& display, const std::vector<std::string>& actions) {
        std::vector<std::string> argv = {VORNIK_XTEST_KEY, "--display", display};
        argv.insert(argv.end(), actions.begin(), actions.end());
        ASSERT_EQ(run_program(argv), 0);
    }

    RunResult finish(bool signal_first = false, int signal_number = SIGTERM) {
        if (signal_first) ::kill(program->pid(), signal_number);
        RunResult r = program->wait(true);
        r.err = program->err_text();
        program.reset();
        return r;
    }

    PulseDaemon pulse;
    PrivateBus bus;
    Helper watcher, notifications;
    GDBusConnection* client = nullptr;
    fs::path root, home, bin;
    std::string service;
    std::unique_ptr<Process> program;
};

TEST_F(DesktopE2e, ShowsTheProgramsMenuAndMutesTheSourceAtStart) {
    start("");
    // Started muted, as by default: the server's source is muted and the icon says so.
    EXPECT_TRUE(eventually([&] { return source_muted(); }));
    EXPECT_TRUE(eventually([&] { return icon() == MUTED_ICON; }));
    EXPECT_EQ(layout_text(), program_layout(false, "Fn (globe)", "Pop", "Loud"));
    EXPECT_EQ(config(), DEFAULT_CONFIG);
}

TEST_F(DesktopE2e, MenuChoicesChangeTheFileTheChecksTheIconAndTheSource) {
    start("");
    ASSERT_TRUE(eventually([&] { return source_muted(); }));

    click({std::string(LIVE_DEFAULT_TITLE)});
    EXPECT_TRUE(eventually([&] { return !source_muted(); }));
    EXPECT_TRUE(eventually([&] { return icon() == LIVE_ICON; }));
    click({"Toggle Key", "Right Control"});
    click({"Sound", "Glass"});
    click({"Volume", "Low"});
    const std::string expected = config_text("live_default", "right_control", "Glass", "0.3");
    EXPECT_TRUE(eventually([&] { return config() == expected; })) << config();
    EXPECT_TRUE(eventually([&] {
        return layout_text() == program_layout(true, "Right Control", "Glass", "Low");
    })) << layout_text();
    // The sound was previewed on the sound server.
    EXPECT_TRUE(eventually([&] { return played("Glass"); }));

    click({std::string(MUTED_DEFAULT_TITLE)});
    EXPECT_TRUE(eventually([&] { return source_muted(); }));
    EXPECT_TRUE(eventually([&] { return icon() == MUTED_ICON; }));
}

TEST_F(DesktopE2e, RightControlAndF13FromTheKeyboardToggleTheSource) {
    XServer x;
    ASSERT_EQ(x.start(), "");
    start(x.display());
    EXPECT_THAT(program->err_text(), HasSubstr(says::TAP_INSTALLED));
    ASSERT_TRUE(eventually([&] { return source_muted(); }));
    click({"Toggle Key", "Right Control"});
    click({"Sound", "Tink"});
    ASSERT_TRUE(
        eventually([&] { return config().find("hotkey=right_control") != std::string::npos; }));

    // A tap makes it live, a second one mutes it again.
    keys(x.display(), {"press", "105", "release", "105"});
    EXPECT_TRUE(eventually([&] { return !source_muted(); }));
    EXPECT_TRUE(eventually([&] { return icon() == LIVE_ICON; }));
    EXPECT_TRUE(eventually([&] { return played("Tink"); }));
    keys(x.display(), {"tap", std::to_string(X_RIGHT_CONTROL)});
    EXPECT_TRUE(eventually([&] { return source_muted(); }));
    EXPECT_TRUE(eventually([&] { return icon() == MUTED_ICON; }));

    // A chord toggles on the key's press, as the program's recognition says; the letter
    // changes nothing.
    keys(x.display(), {"press", std::to_string(X_RIGHT_CONTROL), "tap", std::to_string(X_LETTER_A),
                       "release", std::to_string(X_RIGHT_CONTROL)});
    EXPECT_TRUE(eventually([&] { return !source_muted(); }));

    // F13: a press toggles, a press while it is held (a repeat) does not.
    click({"Toggle Key", "F13"});
    ASSERT_TRUE(eventually([&] { return config().find("hotkey=f13") != std::string::npos; }));
    keys(x.display(), {"press", std::to_string(X_F13)});
    EXPECT_TRUE(eventually([&] { return source_muted(); }));
    keys(x.display(), {"press", std::to_string(X_F13), "release", std::to_string(X_F13)});
    // The repeat is handled before the next tap, whose effect shows that nothing else came.
    keys(x.display(), {"tap", std::to_string(X_F13)});
    EXPECT_TRUE(eventually([&] { return !source_muted(); }));
    const RunResult end = finish(true);
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_FALSE(source_muted());
}

TEST_F(DesktopE2e, WithoutADisplayANotificationExplainsAndTheMenuWorks) {
    start("");
    // The notification names X11 and says the menu works.
    std::optional<std::string> shown;
    ASSERT_TRUE(eventually([&] {
        if (!shown) shown = notifications.next_line(std::chrono::milliseconds(50));
        return shown.has_value();
    }));
    EXPECT_THAT(*shown, HasSubstr("\"app\": \"Vornik\""));
    EXPECT_THAT(*shown, HasSubstr("X11"));
    EXPECT_FALSE(fs::exists(root / "xdg-open.log")) << "no settings pane to open";
    click({"Sound", "Purr"});
    EXPECT_TRUE(eventually([&] { return config().find("sound=Purr") != std::string::npos; }));
}

// The retry timer asks again every two seconds: a display that appears later arms the hotkey
// without a restart.
TEST_F(DesktopE2e, ADisplayThatAppearsLaterArmsTheHotkey) {
    const std::string display = reserved_display();
    ASSERT_FALSE(display.empty());
    XServer x;
    start(display);
    EXPECT_THAT(program->err_text(), HasSubstr("The hotkey needs an X11 session"));
    EXPECT_THAT(program->err_text(), ::testing::Not(HasSubstr(says::TAP_INSTALLED)));
    ASSERT_EQ(x.start(display), "");
    EXPECT_TRUE(wait_err(says::TAP_INSTALLED));
    click({"Toggle Key", "Right Control"});
    ASSERT_TRUE(
        eventually([&] { return config().find("hotkey=right_control") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return source_muted(); }));
    keys(display, {"tap", std::to_string(X_RIGHT_CONTROL)});
    EXPECT_TRUE(eventually([&] { return !source_muted(); }));
    EXPECT_EQ(finish(true).exit_status, 0);
}

TEST_F(DesktopE2e, WithoutATrayTheProgramSaysSoAndRunsOn) {
    watcher.stop();
    // No watcher: the item cannot register, so start() cannot wait for that; start by hand.
    XServer x;
    ASSERT_EQ(x.start(), "");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("HOME=" + home.string());
    env.push_back(bus.env());
    env.push_back("PULSE_SERVER=" + pulse.server());
    env.push_back("PULSE_COOKIE=" + pulse.dir() + "/cookie");
    env.push_back("DISPLAY=" + x.display());
    program = std::make_unique<Process>(std::vector<std::string>{VORNIK_DESKTOP_BINARY}, env, root);
    ASSERT_TRUE(wait_err(says::RUNNING));
    EXPECT_TRUE(wait_err(NO_TRAY));
    EXPECT_TRUE(eventually([&] { return source_muted(); }));
    keys(x.display(), {"tap", std::to_string(X_FN_FREE_KEY)});
    const RunResult end = finish(true);
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_FALSE(source_muted());
}

struct WayOut {
    const char* name;
    int signal_number;  // 0: "Quit Vornik" from the menu
};

class DesktopWayOut : public DesktopE2e, public ::testing::WithParamInterface<WayOut> {};

TEST_P(DesktopWayOut, LeavesTheSourceLiveAndExitsZero) {
    start("");
    ASSERT_TRUE(eventually([&] { return source_muted(); }));
    const std::string saved = config();
    RunResult end;
    if (GetParam().signal_number == 0) {
        click({"Quit Vornik"});
        end = finish();
    } else {
        end = finish(true, GetParam().signal_number);
    }
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(end.signal, 0);
    EXPECT_FALSE(source_muted());
    EXPECT_EQ(config(), saved);
}

// At log-out the session ends its programs with SIGTERM, or SIGHUP when their terminal goes.
INSTANTIATE_TEST_SUITE_P(, DesktopWayOut,
                         ::testing::Values(WayOut{"Quit", 0}, WayOut{"Sigterm", SIGTERM},
                                           WayOut{"Sigint", SIGINT}, WayOut{"Sighup", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopE2e, ALostDisplayEndsTheHotkeyButNotTheProgram) {
    XServer x;
    ASSERT_EQ(x.start(), "");
    start(x.display());
    ASSERT_TRUE(eventually([&] { return source_muted(); }));
    x.stop();
    EXPECT_TRUE(wait_err("[tap] the X display went away"));
    click({std::string(LIVE_DEFAULT_TITLE)});
    EXPECT_TRUE(eventually([&] { return !source_muted(); }));
    EXPECT_EQ(finish(true).exit_status, 0);
}

}  // namespace
}  // namespace vornik::test
