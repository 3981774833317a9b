// The tray service against a private dbus-daemon: registration with a fake watcher, the item's
// properties, and the menu as a dbusmenu client sees it. The client is a second connection in
// this process; every wait iterates the default GMainContext with a deadline.
#include "tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_state.h"
#include "dbus_fixture.h"
#include "hotkeys.h"
#include "status_menu.h"

namespace vornik::desktop {
namespace {

using test::call;
using test::get_property;
using test::Helper;
using test::pump_until;
using test::SignalLog;
using ::testing::ElementsAre;

// The program's menu with one choice ticked per submenu: ids 1-2 the start modes, 3 and 50
// separators, 10/20/40 the submenu roots with their choices numbered from 11/21/41, 51-52.
std::vector<TrayItem> program_menu(bool live_default, size_t hotkey, size_t sound, size_t volume) {
    // Ids run upwards from `first` and `ticked` is a position, not an id: choices(21, SOUNDS, 1)
    // numbers the sounds 21, 22 and so on and ticks 22. A position past the end of `titles` ticks
    // nothing.
    auto choices = [](int32_t first, const auto& titles, size_t ticked) {
        std::vector<TrayItem> items;
        for (size_t i = 0; i < titles.size(); ++i)
            items.push_back({first + static_cast<int32_t>(i),
                             std::string(titles[i]),
                             false,
                             true,
                             i == ticked,
                             {}});
        return items;
    };
    // Hotkeys and volumes come as records, so their names are pulled out first; `choices` copies
    // each title into a std::string, so these views need to last only for this call.
    std::vector<std::string_view> hotkeys, volumes;
    for (const Hotkey& h : HOTKEYS) hotkeys.push_back(h.label);
    for (const NamedVolume& v : VOLUMES) volumes.push_back(v.name);
    // Rows 1 and 2 take opposite values of `live_default`, so exactly one of the two start modes
    // is ticked whatever is passed.
    return {
        {1, std::string(MUTED_DEFAULT_TITLE), false, true, !live_default, {}},
        {2, std::string(LIVE_DEFAULT_TITLE), false, true, live_default, {}},
        {3, "", true, false, false, {}},
        {10, "Toggle Key", false, false, false, choices(11, hotkeys, hotkey)},
        {20, "Sound", false, false, false, choices(21, SOUNDS, sound)},
        {40, "Volume", false, false, false, choices(41, volumes, volume)},
        {50, "", true, false, false, {}},
        {51, "About Vornik", false, false, false, {}},
        {52, "Quit Vornik", false, false, false, {}},
    };
}

// A string is given bare, so that labels read without quotes in the layout text. Any other type
// goes through GLib's text form without type annotations, so an int32 one is just "1".
std::string value_text(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
    // g_variant_print allocates its result, hence the copy into `s` before the g_free.
    gchar* text = g_variant_print(v, FALSE);
    std::string s = text;
    g_free(text);
    return s;
}

// A (ia{sv}av) layout as one line per item: indentation for depth, the id, then the
// properties in name order.
void describe_layout(GVariant* node, int depth, std::string& out) {
    int32_t id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The "@" in the format hands out `props` and `children` as new references, which are dropped
    // at the end of the function.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    // The order of entries in an a{sv} carries no meaning, so they are sorted by name to make the
    // text comparable as a whole.
    std::map<std::string, std::string> sorted;
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const char* name = nullptr;
    GVariant* value = nullptr;
    // "&s" lends a pointer into the container, which the map copies as its key; "v" gives a new
    // reference on every round, so each value is released inside the loop.
    while (g_variant_iter_next(&it, "{&sv}", &name, &value)) {
        sorted[name] = value_text(value);
        g_variant_unref(value);
    }
    // Two spaces per level: the root has none, a top-level row has two, and a choice inside a
    // submenu, at depth 2, has four.
    out += std::string(2 * depth, ' ') + std::to_string(id);
    for (const auto& [k, v] : sorted) out += " " + k + "=" + v;
    out += "\n";
    g_variant_iter_init(&it, children);
    GVariant* child = nullptr;
    // "v" opens the variant that wraps each child, so the recursive call receives the bare
    // (ia{sv}av) it expects.
    while (g_variant_iter_next(&it, "v", &child)) {
        describe_layout(child, depth + 1, out);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

// Holds both ends of the conversation: the tray exports its objects on `server`, and the tests ask
// and listen through `client`, so what they see has gone over the bus.
class TrayTest : public ::testing::Test {
  protected:
    // A failed ASSERT here skips the test body but not TearDown, which is why TearDown checks both
    // connections for null.
    void SetUp() override {
        ASSERT_TRUE(bus.ready()) << "no private dbus-daemon";
        server = bus.connect();
        client = bus.connect();
        ASSERT_TRUE(server && client);
    }
    // The tray goes first, while the fixture still holds the connection it was built on.
    void TearDown() override {
        tray.reset();
        if (server) g_object_unref(server);
        if (client) g_object_unref(client);
    }

    // Without a callback, clicks are recorded in `clicks`. A test that starts a second tray must
    // reset the first itself: make_unique builds the new one before the assignment destroys the
    // old one, so both would be alive on the same connection for a moment.
    void start_tray(std::function<void(int32_t)> activate = {}) {
        if (!activate) activate = [this](int32_t id) { clicks.push_back(id); };
        tray = std::make_unique<Tray>(server, TrayCallbacks{activate, [this] { ++no_tray_calls; }});
        // Exported at once; the service name follows from the bus.
        ASSERT_TRUE(pump_until([&] { return owner() == unique_name(); }));
    }
    // The caller owns the helper, so a test can stop and restart the watcher while the tray stays
    // up.
    void start_watcher(Helper& watcher, const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(bus.start_helper(watcher, "fake_watcher.py", args));
    }

    std::string unique_name() const { return g_dbus_connection_get_unique_name(server); }
    std::string registered_line() const {
        return "registered " + unique_name() + " " + tray->service_name();
    }
    // Gives the unique name that holds the tray's service name, or "" if there is none, so
    // start_tray can poll it while the name is still being acquired.
    std::string owner() {
        // Asked first because GetNameOwner answers with an error, not an empty string, for a name
        // nobody owns.
        GVariant* r =
            call(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", tray->service_name().c_str()));
        bool has = false;
        if (r) g_variant_get(r, "(b)", &has);
        if (r) g_variant_unref(r);
        if (!has) return "";
        r = call(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", g_variant_new("(s)", tray->service_name().c_str()));
        const char* name = "";
        // "&s" points into the reply, so the name is copied into `s` before the reply is released.
        // With no reply `name` stays "".
        if (r) g_variant_get(r, "(&s)", &name);
        std::string s = name;
        if (r) g_variant_unref(r);
        return s;
    }

    GVariant* menu_call(const char* method, GVariant* params, std::string* error = nullptr) {
        return call(client, tray->service_name().c_str(), TRAY_MENU_PATH, TRAY_MENU_INTERFACE,
                    method, params, error);
    }
    // GetLayout of the whole tree, as text, and its revision.
    std::string layout(uint32_t* revision = nullptr) {
        // Parent 0 is the root, depth -1 means all levels, and an empty list of names asks for all
        // properties.
        GVariant* r =
            menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        // A failed call becomes text that no expected layout matches, so the comparison in the
        // test fails instead of this helper crashing.
        if (r == nullptr) return "(no reply)";
        GVariant* tree = nullptr;
        uint32_t rev = 0;
        g_variant_get(r, "(u@(ia{sv}av))", &rev, &tree);
        if (revision) *revision = rev;
        std::string out;
        describe_layout(tree, 0, out);
        g_variant_unref(tree);
        g_variant_unref(r);
        return out;
    }
    // The caller owns the returned reference and must be ready for null, as icon_name() is.
    GVariant* item_property(const char* name) {
        return get_property(client, tray->service_name().c_str(), TRAY_ITEM_PATH,
                            TRAY_ITEM_INTERFACE, name);
    }
    std::string icon_name() {
        GVariant* v = item_property("IconName");
        std::string s = v ? g_variant_get_string(v, nullptr) : "(none)";
        if (v) g_variant_unref(v);
        return s;
    }
    // Insists on a reply even for ids and events that the tray ignores: doing nothing must not
    // turn into a D-Bus error.
    void click(int32_t id, const char* event = "clicked") {
        GVariant* r =
            menu_call("Event", g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
        ASSERT_NE(r, nullptr) << "Event " << id << " " << event;
        g_variant_unref(r);
    }

    // Declared first and so destroyed last: members go in reverse order, and the bus outlasts
    // everything that was connected to it.
    test::PrivateBus bus;
    // Both are references owned by the fixture and released in TearDown.
    GDBusConnection* server = nullptr;
    GDBusConnection* client = nullptr;
    std::unique_ptr<Tray> tray;
    std::vector<int32_t> clicks;
    int no_tray_calls = 0;
};

TEST(TrayIcon, SymbolsMapToFreedesktopIconNames) {
    // The match is exact: a shorter name, a trailing space or an empty string gives an empty icon
    // name, not the nearest symbol.
    const std::pair<const char*, const char*> cases[] = {
        {"mic.fill", "audio-input-microphone-symbolic"},
        {"mic.slash.fill", "microphone-sensitivity-muted-symbolic"},
        {"mic", ""},
        {"mic.fill ", ""},
        {"", ""},
    };
    for (const auto& [symbol, icon] : cases) EXPECT_EQ(icon_for_symbol(symbol), icon) << symbol;
}

TEST_F(TrayTest, RegistersWithTheWatcherAndAgainAfterItRestarts) {
    Helper watcher;
    start_watcher(watcher);
    start_tray();
    EXPECT_EQ(watcher.next_line(), registered_line());
    // The answer is an optional that stays empty until the outcome is known. Seeing the watcher's
    // line does not mean the tray has already handled the reply, so this waits for a value.
    ASSERT_TRUE(pump_until([&] { return tray->tray_found().has_value(); }));
    EXPECT_EQ(tray->tray_found(), true);

    // The tray is left untouched while the watcher goes and comes back, so the second line can
    // only come from the tray noticing the new watcher by itself. The brief absence must not count
    // as having no tray.
    watcher.stop();
    start_watcher(watcher);
    EXPECT_EQ(watcher.next_line(), registered_line());
    EXPECT_EQ(no_tray_calls, 0);
}

TEST_F(TrayTest, WithoutATrayNoTrayIsCalledOnceAndTheItemStaysExported) {
    // Both passes share one fixture, so the counter is cleared at the top and the tray destroyed
    // at the bottom; otherwise the second pass would start with the first one's state.
    for (bool watcher_without_host : {false, true}) {
        SCOPED_TRACE(watcher_without_host ? "watcher without host" : "no watcher");
        no_tray_calls = 0;
        Helper watcher;
        if (watcher_without_host) start_watcher(watcher, {"--no-host"});
        start_tray();
        ASSERT_TRUE(pump_until([&] { return no_tray_calls > 0; }));
        EXPECT_EQ(tray->tray_found(), false);

        // The icon and the menu are set after the tray was reported missing and then read back
        // through the client, which shows that the objects still answer.
        tray->set_icon("audio-input-microphone-symbolic", "Microphone live");
        EXPECT_EQ(icon_name(), "audio-input-microphone-symbolic");
        tray->set_menu(program_menu(false, 0, 0, 2));
        EXPECT_THAT(layout(), ::testing::HasSubstr("label=Quit Vornik"));

        // A watcher that comes later gets the item; the one diagnostic stays one.
        watcher.stop();
        // Started without "--no-host" in both passes, so this watcher differs from the one the
        // second pass began with.
        start_watcher(watcher);
        EXPECT_EQ(watcher.next_line(), registered_line());
        EXPECT_EQ(no_tray_calls, 1);
        tray.reset();
    }
}

TEST_F(TrayTest, ItemPropertiesAreWhatHostsRead) {
    start_tray();
    tray->set_icon("microphone-sensitivity-muted-symbolic", "Microphone muted");
    // GetAll fetches the whole set at once, so the map comparison below catches an extra property
    // as well as a missing or wrong one.
    GVariant* all = call(client, tray->service_name().c_str(), TRAY_ITEM_PATH,
                         "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", TRAY_ITEM_INTERFACE));
    ASSERT_NE(all, nullptr);
    std::map<std::string, std::string> seen;
    GVariantIter* it = nullptr;
    g_variant_get(all, "(a{sv})", &it);
    const char* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(it, "{&sv}", &name, &value)) {
        // Printed with type annotations, so a wrong type fails too: the menu must be an object
        // path and the empty pixmaps a(iiay). An int32 is the default for numbers and prints bare,
        // so WindowId is "0", where a uint32 would read "uint32 0".
        gchar* text = g_variant_print(value, TRUE);
        seen[name] = text;
        g_free(text);
        g_variant_unref(value);
    }
    // The "a{sv}" format allocated this iterator, so it needs its own free besides the unref of
    // the reply.
    g_variant_iter_free(it);
    g_variant_unref(all);
    const std::map<std::string, std::string> expected = {
        {"Category", "'Hardware'"},
        {"Id", "'vornik'"},
        {"Title", "'Vornik'"},
        {"Status", "'Active'"},
        {"WindowId", "0"},
        {"ItemIsMenu", "true"},
        {"Menu", "objectpath '/MenuBar'"},
        {"IconName", "'microphone-sensitivity-muted-symbolic'"},
        {"IconThemePath", "''"},
        {"IconPixmap", "@a(iiay) []"},
        {"OverlayIconName", "''"},
        {"OverlayIconPixmap", "@a(iiay) []"},
        {"AttentionIconName", "''"},
        {"AttentionIconPixmap", "@a(iiay) []"},
        {"AttentionMovieName", "''"},
        {"ToolTip", "('', @a(iiay) [], 'Microphone muted', '')"},
    };
    EXPECT_EQ(seen, expected);

    GVariant* version = get_property(client, tray->service_name().c_str(), TRAY_MENU_PATH,
                                     TRAY_MENU_INTERFACE, "Version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(g_variant_get_uint32(version), 3u);
    g_variant_unref(version);
}

TEST_F(TrayTest, GetLayoutGivesTheProgramMenuExactly) {
    start_tray();
    // Ticks "live by default" (2), the second hotkey (12), the first sound (21) and the third
    // volume (43).
    tray->set_menu(program_menu(true, 1, 0, 2));
    const std::string check = " toggle-type=checkmark";
    // The pieces follow the name order that describe_layout produces: label, toggle-state,
    // toggle-type. With i == 1 the hotkey row becomes "    12 label=Right Command toggle-state=1
    // toggle-type=checkmark".
    auto choice = [&](int id, const char* label, bool on) {
        return "    " + std::to_string(id) + " label=" + label +
               " toggle-state=" + (on ? "1" : "0") + check + "\n";
    };
    std::string expected = "0 children-display=submenu\n";
    expected += "  1 label=Toggle \xC2\xB7 muted by default toggle-state=0" + check + "\n";
    expected += "  2 label=Toggle \xC2\xB7 live by default toggle-state=1" + check + "\n";
    expected += "  3 type=separator\n";
    expected += "  10 children-display=submenu label=Toggle Key\n";
    // The labels are spelled out here and not read from the program's tables, so renaming, adding
    // or reordering an entry there fails this test until the list is changed as well.
    const char* hotkeys[] = {"Fn (globe)", "Right Command", "Right Option", "Right Control",
                             "F13",        "F14",           "F15"};
    for (int i = 0; i < 7; ++i) expected += choice(11 + i, hotkeys[i], i == 1);
    expected += "  20 children-display=submenu label=Sound\n";
    const char* sounds[] = {"Pop",       "Tink",   "Funk", "Glass", "Ping", "Purr",
                            "Submarine", "Bottle", "Hero", "Blow",  "None"};
    for (int i = 0; i < 11; ++i) expected += choice(21 + i, sounds[i], i == 0);
    expected += "  40 children-display=submenu label=Volume\n";
    const char* volumes[] = {"Low", "Medium", "Loud"};
    for (int i = 0; i < 3; ++i) expected += choice(41 + i, volumes[i], i == 2);
    expected += "  50 type=separator\n";
    expected += "  51 label=About Vornik\n";
    expected += "  52 label=Quit Vornik\n";
    EXPECT_EQ(layout(), expected);
}

TEST_F(TrayTest, LabelsKeepTheirBytesThroughTheMnemonicEscape) {
    start_tray();
    // In a dbusmenu label a single underscore marks the access key and a doubled one shows as an
    // underscore. Each one is therefore doubled on export: "a_b" becomes "a__b" and "__" becomes
    // "____".
    const std::pair<const char*, const char*> cases[] = {
        {"F13", "F13"},  {"Toggle \xC2\xB7 live by default", "Toggle \xC2\xB7 live by default"},
        {"a_b", "a__b"}, {"__", "____"},
        {"_", "__"},
    };
    std::vector<TrayItem> items;
    // Ids are the position plus one, 1 to 5, because 0 is the root; the loop below asks for them
    // by the same rule.
    for (const auto& [label, exported] : cases)
        items.push_back({static_cast<int32_t>(items.size() + 1), label, false, false, false, {}});
    tray->set_menu(items);
    for (size_t i = 0; i < items.size(); ++i) {
        GVariant* r =
            menu_call("GetProperty", g_variant_new("(is)", static_cast<int32_t>(i + 1), "label"));
        ASSERT_NE(r, nullptr);
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        EXPECT_STREQ(g_variant_get_string(v, nullptr), cases[i].second) << cases[i].first;
        g_variant_unref(v);
        g_variant_unref(r);
    }
}

TEST_F(TrayTest, ACheckmarkMovesInPlaceAndANewShapeIsANewRevision) {
    start_tray();
    tray->set_menu(program_menu(false, 0, 0, 2));
    uint32_t before = 0;
    const std::string first = layout(&before);
    // Subscribed only after the first layout has been read, so the signals of the initial set_menu
    // are not in the log.
    SignalLog signals(client, unique_name().c_str());

    // Only the sound position changes, from 0 to 1, so just ids 21 and 22 differ; the signal must
    // name those two and no other item.
    tray->set_menu(program_menu(false, 0, 1, 2));  // "Tink" instead of "Pop"
    ASSERT_TRUE(signals.wait_for("ItemsPropertiesUpdated"));
    EXPECT_THAT(signals.lines, ElementsAre("ItemsPropertiesUpdated ([(21, {'toggle-state': <0>}), "
                                           "(22, {'toggle-state': <1>})], [])"));
    uint32_t after = 0;
    const std::string second = layout(&after);
    // The same items with other ticks keep the revision, and the new states are still served by
    // GetLayout.
    EXPECT_EQ(after, before);
    EXPECT_THAT(second, ::testing::HasSubstr("21 label=Pop toggle-state=0"));
    EXPECT_THAT(second, ::testing::HasSubstr("22 label=Tink toggle-state=1"));

    signals.lines.clear();
    // One more top-level row changes the shape, which must be announced as a new layout of the
    // root (parent 0) and not as a property update. If `before` were 2, the line would read
    // "LayoutUpdated (3, 0)".
    std::vector<TrayItem> longer = program_menu(false, 0, 1, 2);
    longer.push_back({60, "More", false, false, false, {}});
    tray->set_menu(longer);
    ASSERT_TRUE(signals.wait_for("LayoutUpdated"));
    EXPECT_THAT(signals.lines,
                ElementsAre("LayoutUpdated (" + std::to_string(before + 1) + ", 0)"));
    uint32_t third = 0;
    EXPECT_THAT(layout(&third), ::testing::HasSubstr("  60 label=More\n"));
    EXPECT_EQ(third, before + 1);
}

TEST_F(TrayTest, AClickIsHandedOnAfterTheEventCallHasReturned) {
    bool replied = false;
    bool reply_came_first = false;
    // The callback waits for the client's reply: inside the D-Bus call it could never come.
    start_tray([&](int32_t id) {
        // Recorded before the nested wait. The outer pump_until cannot test its condition until
        // this callback has returned, so `reply_came_first` is already settled when the test goes
        // on to check it.
        clicks.push_back(id);
        reply_came_first = pump_until([&] { return replied; });
    });
    tray->set_menu(program_menu(false, 0, 0, 2));
    // Sent asynchronously because click() comes back only with the reply in hand, and this test
    // needs to observe the moment at which the reply arrives.
    g_dbus_connection_call(
        client, tray->service_name().c_str(), TRAY_MENU_PATH, TRAY_MENU_INTERFACE, "Event",
        g_variant_new("(isvu)", 52, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            // An error gives null here and leaves `replied` false, so a failed call cannot pass
            // for an early reply.
            GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            if (r) g_variant_unref(r);
            *static_cast<bool*>(data) = r != nullptr;
        },
        &replied);
    ASSERT_TRUE(pump_until([&] { return !clicks.empty(); }));
    EXPECT_TRUE(reply_came_first);
    EXPECT_THAT(clicks, ElementsAre(52));
}

TEST_F(TrayTest, UnknownIdsAndOtherEventsDoNothing) {
    start_tray();
    tray->set_menu(program_menu(false, 0, 0, 2));
    const std::pair<int32_t, const char*> ignored[] = {
        {999, "clicked"}, {0, "clicked"}, {3, "clicked"},  // no item, the root, a separator
        {20, "clicked"},                                   // a submenu root
        {22, "hovered"},  {22, "opened"}, {22, "closed"}, {-1, "clicked"},
    };
    // click() also asserts that each of these calls is answered, so being ignored still means a
    // normal reply.
    for (const auto& [id, event] : ignored) click(id, event);
    // Clicks are handed on in order: once this one has come, none of the others will.
    click(22);
    ASSERT_TRUE(pump_until([&] { return !clicks.empty(); }));
    // Item 22 also received "hovered", "opened" and "closed" above, so a single 22 shows that only
    // "clicked" on it counts.
    EXPECT_THAT(clicks, ElementsAre(22));
}

TEST_F(TrayTest, SetIconEmitsWhatChangedAndIconNameFollows) {
    start_tray();
    SignalLog signals(client, unique_name().c_str());
    struct Step {
        const char* symbol;
        const char* tooltip;
        std::vector<std::string> emitted;
    };
    // The steps build on one another, as each is compared with the icon and tooltip the previous
    // one left. Repeating a step emits nothing, a new tooltip alone emits only NewToolTip, and the
    // unknown symbol maps to an empty icon name, which is itself a change of icon.
    const Step steps[] = {
        {"mic.fill", "Microphone live", {"NewIcon ()", "NewToolTip ()"}},
        {"mic.slash.fill", "Microphone muted", {"NewIcon ()", "NewToolTip ()"}},
        {"mic.slash.fill", "Microphone muted", {}},
        {"mic.slash.fill", "muted", {"NewToolTip ()"}},
        {"no.such.symbol", "muted", {"NewIcon ()"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.symbol) + " / " + step.tooltip);
        // Cleared before set_icon, so the log holds only this step's signals; their order is
        // compared too, NewIcon before NewToolTip.
        signals.lines.clear();
        tray->set_icon(icon_for_symbol(step.symbol), step.tooltip);
        // Signals sent before the reply are heard before it.
        EXPECT_EQ(icon_name(), icon_for_symbol(step.symbol));
        EXPECT_EQ(signals.lines, step.emitted);
    }
}

}  // namespace
}  // namespace vornik::desktop
