/*
 * Publishes a status icon with a menu on D-Bus and passes menu clicks back to the program. Once
 * its bus name is settled and a watcher is present, the item registers with that watcher and asks
 * whether a host is there to show it, and the first answer is kept as the verdict on whether a
 * tray exists. Hosts read icon and menu through property and method calls answered from one State,
 * while set_icon and set_menu update that State first and then signal what changed. Clicks are
 * queued and delivered from an idle callback. There are no locks, so calls and main loop callbacks
 * must share one thread.
 */
#include "tray.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

namespace vornik::desktop {

namespace {

constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
constexpr uint32_t DBUSMENU_VERSION = 3;

// The names and signatures hosts read, as KDE's and the dbusmenu interface files give them.
constexpr const char* INTROSPECTION_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// A dbusmenu property value; the items use only strings and integers.
using Value = std::variant<std::string, int32_t>;
using Properties = std::map<std::string, Value>;

// Returns a floating reference, which the builder or tuple it is placed in takes over, so callers
// do not unref it.
GVariant* to_variant(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return g_variant_new_string(text->c_str());
    return g_variant_new_int32(std::get<int32_t>(value));
}

// dbusmenu hosts read '_' as the access-key marker and "__" as one underscore.
std::string escape_label(std::string_view label) {
    // "save_all" becomes "save__all". The doubling is unconditional, so a label that is already
    // escaped would be doubled again: pass plain text only.
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        out.push_back(c);
        if (c == '_') out.push_back('_');
    }
    return out;
}

// The exported properties of an item; defaults (visible, enabled, type "standard") are left out,
// as hosts assume them.
Properties properties_of(const TrayItem& item) {
    Properties p;
    // The root is a container without a label or type of its own, so the only thing to tell about
    // it is whether it has children.
    if (item.id == 0) {
        if (!item.children.empty()) p["children-display"] = std::string("submenu");
        return p;
    }
    // A separator exports its type and nothing else; any label, children or checkmark set on it is
    // ignored.
    if (item.separator) {
        p["type"] = std::string("separator");
        return p;
    }
    p["label"] = escape_label(item.label);
    if (!item.children.empty()) p["children-display"] = std::string("submenu");
    // Both toggle properties come and go together. An unchecked item still sends toggle-state 0,
    // so switching it off is an updated property, while dropping the checkmark altogether makes
    // both names appear as removed in replace_menu.
    if (item.checkmark) {
        p["toggle-type"] = std::string("checkmark");
        p["toggle-state"] = int32_t{item.on ? 1 : 0};
    }
    return p;
}

// Builds a{sv} of `p`, keeping only `wanted` names (all when `wanted` is empty).
GVariant* properties_variant(const Properties& p, const std::set<std::string>& wanted) {
    // The type is given up front because the result may have no entries, and an empty array cannot
    // infer its element type.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : p)
        if (wanted.empty() || wanted.count(name) != 0)
            g_variant_builder_add(&b, "{sv}", name.c_str(), to_variant(value));
    return g_variant_builder_end(&b);
}

// Compares only what a layout is made of: ids, separator flags and child counts, position by
// position and recursively. Labels and checkmarks are left out, so renaming item 3 keeps the
// shape, while swapping items 3 and 4 changes it.
bool same_shape(const TrayItem& a, const TrayItem& b) {
    if (a.id != b.id || a.separator != b.separator || a.children.size() != b.children.size())
        return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!same_shape(a.children[i], b.children[i])) return false;
    return true;
}

// "&s" lends a pointer into the variant, and the insert copies the text, so the set stays valid
// after the caller unrefs the variant. An empty list gives an empty set, which properties_variant
// takes as "all names".
std::set<std::string> string_set(GVariant* strv) {
    std::set<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, strv);
    const char* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.insert(s);
    return out;
}

// Accepts a null error, for which g_error_matches returns false, so it can be asked before looking
// at the reply.
bool is_cancelled(GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

// Maps the symbol names known here to freedesktop style icon names; any other symbol gives an
// empty name.
std::string icon_for_symbol(std::string_view symbol) {
    if (symbol == "mic.fill") return "audio-input-microphone-symbolic";
    if (symbol == "mic.slash.fill") return "microphone-sensitivity-muted-symbolic";
    return "";
}

// Everything the D-Bus callbacks work on. They hold a raw pointer to it, so it must keep its
// address and outlive each registration, watch and idle source; the destructor of Tray takes those
// down first.
struct Tray::State {
    GDBusConnection* connection = nullptr;
    TrayCallbacks callbacks;
    std::string service;
    // Passed to both watcher calls; cancelling it is how their late callbacks learn that this
    // State is gone.
    GCancellable* cancellable = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint item_registration = 0;
    guint menu_registration = 0;
    guint own_id = 0;
    guint watch_id = 0;

    bool name_settled = false;  // acquired, or lost and the unique name stands in
    // Chooses the name given to the watcher: the well-known service name when true, the
    // connection's unique name when false.
    bool name_owned = false;
    bool watcher_present = false;
    std::optional<bool> tray_found;  // decided once, at start

    std::string icon_name;
    std::string tooltip;

    TrayItem root;  // id 0, its children the top-level items
    // Pointers into the tree under `root`, so they are stale as soon as `root` is assigned. Each
    // such assignment must be followed by reindex before find is used.
    std::unordered_map<int32_t, const TrayItem*> index;
    // Grows by one with each change of shape and is returned by GetLayout. Property changes alone
    // leave it as it is.
    uint32_t revision = 1;

    // Ids clicked but not yet delivered, in order of arrival. click_source is nonzero just while
    // an idle callback is pending for them, so several clicks share one callback.
    std::deque<int32_t> clicks;
    guint click_source = 0;

    void reindex() {
        index.clear();
        add_to_index(root);
    }
    void add_to_index(const TrayItem& item) {
        // emplace does not overwrite, so if an id occurs twice, the first item in depth-first
        // order is the one found and the later one cannot be reached by id.
        index.emplace(item.id, &item);
        for (const TrayItem& child : item.children) add_to_index(child);
    }
    const TrayItem* find(int32_t id) const {
        auto it = index.find(id);
        return it == index.end() ? nullptr : it->second;
    }
    // Separators and submenu roots carry no action.
    const TrayItem* clickable(int32_t id) const {
        // Id 0 is refused before the lookup, because a root without children would otherwise pass
        // as an ordinary clickable item.
        const TrayItem* item = id == 0 ? nullptr : find(id);
        return item && !item->separator && item->children.empty() ? item : nullptr;
    }

    // A null destination broadcasts the signal. Floating `params` are consumed by the call; null
    // means a signal without arguments.
    void emit(const char* path, const char* interface, const char* name, GVariant* params) {
        g_dbus_connection_emit_signal(connection, nullptr, path, interface, name, params, nullptr);
    }

    // ---- Registration with the watcher ----

    void settle_name(bool owned) {
        name_settled = true;
        name_owned = owned;
        try_register();
    }

    // Also runs when a watcher comes back after a restart. The new one knows nothing of this item,
    // so it is registered again.
    void watcher_appeared() {
        watcher_present = true;
        try_register();
    }

    // GLib also calls this at the start when nobody owns the watcher name, which is how a desktop
    // without a watcher is recognised. Later on the verdict already stands, and only the presence
    // flag changes.
    void watcher_vanished() {
        watcher_present = false;
        decide_tray(false);
    }

    // The first verdict is final, so no_tray is called at most once. If the watcher vanishes
    // before the host query is answered, "no tray" stands and the late answer is ignored.
    void decide_tray(bool shown) {
        if (tray_found) return;
        tray_found = shown;
        if (!shown && callbacks.no_tray) callbacks.no_tray();
    }

    void try_register() {
        // The name and the watcher can turn up in either order. Both handlers call this method,
        // and whichever comes second gets past this check.
        if (!name_settled || !watcher_present) return;
        const char* name =
            name_owned ? service.c_str() : g_dbus_connection_get_unique_name(connection);
        g_dbus_connection_call(connection, TRAY_WATCHER_NAME, WATCHER_PATH, TRAY_WATCHER_NAME,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", name), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_registered, this);
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (is_cancelled(error)) {  // the Tray is gone: `data` must not be touched
            g_error_free(error);
            return;
        }
        auto* self = static_cast<State*>(data);
        // A failed registration counts as no tray, unless an earlier one was already decided.
        if (reply == nullptr) {
            g_error_free(error);
            self->decide_tray(false);
            return;
        }
        g_variant_unref(reply);
        // On a repeated registration the question is settled, so the host is not asked about
        // again.
        if (self->tray_found) return;
        // A watcher may run without any host that draws icons, so a successful registration alone
        // does not prove that the item will be seen.
        g_dbus_connection_call(
            self->connection, TRAY_WATCHER_NAME, WATCHER_PATH, PROPERTIES_INTERFACE, "Get",
            g_variant_new("(ss)", TRAY_WATCHER_NAME, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable, on_host_known,
            self);
    }

    static void on_host_known(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (is_cancelled(error)) {
            g_error_free(error);
            return;
        }
        auto* self = static_cast<State*>(data);
        bool host = false;
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            // The "(v)" reply type fixes only the outer shape. The value inside is checked for
            // being a boolean before it is read, and another type counts as no host.
            host =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
        } else {
            g_error_free(error);
        }
        // After a failed query `host` is still false, so an error is treated like a watcher
        // without a host.
        self->decide_tray(host);
    }

    // ---- The item ----

    GVariant* item_property(const char* name) const {
        const std::string_view p = name;
        // The empty array needs its element type spelled out. Icons are offered by name only, so
        // each pixmap property is answered with this.
        auto no_pixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
        if (p == "Category") return g_variant_new_string("Hardware");
        if (p == "Id") return g_variant_new_string("vornik");
        if (p == "Title") return g_variant_new_string("Vornik");
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconName") return g_variant_new_string(icon_name.c_str());
        // Tells hosts that the item offers only a menu, which fits item_method doing nothing on
        // Activate.
        if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (p == "Menu") return g_variant_new_object_path(TRAY_MENU_PATH);
        if (p == "IconPixmap" || p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
            return no_pixmaps();
        if (p == "ToolTip")
            // The title is plain text; the second text may be read as markup.
            return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip.c_str(), "");
        // IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName
        return g_variant_new_string("");
    }

    // ---- The menu ----

    GVariant* layout(const TrayItem& item, int32_t depth, const std::set<std::string>& wanted) {
        // Depth counts the levels of children to include: 0 gives the item alone, 1 adds its
        // children without theirs, and a negative depth gives the whole subtree. Any negative
        // value is passed down as -1, so it never counts further down. The child list is empty
        // where the depth ends, but children-display still tells the host that there is a submenu
        // to ask for.
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (depth != 0)
            for (const TrayItem& child : item.children)
                g_variant_builder_add(&children, "v",
                                      layout(child, depth < 0 ? -1 : depth - 1, wanted));
        return g_variant_new("(i@a{sv}av)", item.id,
                             properties_variant(properties_of(item), wanted), &children);
    }

    // GDBus checks a call against the registered interface description first, so `params` has the
    // declared signature and the format strings here must match INTROSPECTION_XML. Each branch
    // must answer the invocation exactly once, as the return functions take it over.
    void menu_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
        const std::string_view m = method;
        if (m == "GetLayout") {
            int32_t parent = 0, depth = 0;
            GVariant* names = nullptr;
            g_variant_get(params, "(ii@as)", &parent, &depth, &names);
            const std::set<std::string> wanted = string_set(names);
            // Released before the lookup, so the early return for an unknown id leaks nothing.
            g_variant_unref(names);
            const TrayItem* item = find(parent);
            if (item == nullptr) return unknown_id(invocation, parent);
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(u@(ia{sv}av))", revision, layout(*item, depth, wanted)));
        } else if (m == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(params, "(@ai@as)", &ids, &names);
            const std::set<std::string> wanted = string_set(names);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            auto add = [&](const TrayItem& item) {
                g_variant_builder_add(&out, "(i@a{sv})", item.id,
                                      properties_variant(properties_of(item), wanted));
            };
            gsize count = 0;
            const int32_t* id = static_cast<const int32_t*>(
                g_variant_get_fixed_array(ids, &count, sizeof(int32_t)));
            // No ids means all items, the root included. They are sorted because the index has no
            // defined order. Ids that are asked for but unknown are skipped without an error.
            if (count == 0) {
                std::vector<int32_t> all;
                for (const auto& [key, item] : index) all.push_back(key);
                std::sort(all.begin(), all.end());
                for (int32_t key : all) add(*find(key));
            }
            for (gsize i = 0; i < count; ++i)
                if (const TrayItem* item = find(id[i])) add(*item);
            // `id` points into the data of `ids`, so this may be released only after the loop
            // above.
            g_variant_unref(ids);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        } else if (m == "GetProperty") {
            int32_t id = 0;
            const char* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            const TrayItem* item = find(id);
            if (item == nullptr) return unknown_id(invocation, id);
            const Properties p = properties_of(*item);
            // Only what properties_of sets can be found. A property left at its default, such as
            // "enabled", is answered with the error below.
            auto it = p.find(name);
            if (it == p.end())
                return g_dbus_method_invocation_return_error(
                    invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                    "item %d has no property %s", id, name);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(v)", to_variant(it->second)));
        } else if (m == "Event") {
            int32_t id = 0;
            const char* event = nullptr;
            // The null places skip the event data and the timestamp, which are not used.
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            handle_event(id, event);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            int32_t id = 0;
            const char* event = nullptr;
            while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
                // An unknown id is reported, yet does not stop the rest of the group. handle_event
                // ignores it by itself, since clickable finds nothing.
                if (find(id) == nullptr) g_variant_builder_add(&errors, "i", id);
                handle_event(id, event);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        } else if (m == "AboutToShow") {
            // No update is needed before showing, because replace_menu signals each change when it
            // happens.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            GVariantIter* ids = nullptr;
            g_variant_get(params, "(ai)", &ids);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            int32_t id = 0;
            while (g_variant_iter_next(ids, "i", &id))
                if (find(id) == nullptr) g_variant_builder_add(&errors, "i", id);
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                              &errors));
        } else {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
        }
    }

    static void unknown_id(GDBusMethodInvocation* invocation, int32_t id) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no item %d", id);
    }

    GVariant* menu_property(const char* name) const {
        const std::string_view p = name;
        if (p == "Version") return g_variant_new_uint32(DBUSMENU_VERSION);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        return g_variant_new_strv(nullptr, 0);  // IconThemePath
    }

    // The click is handed on only once the D-Bus call has returned: the handler may end the
    // process, and the caller must still get its reply.
    void handle_event(int32_t id, std::string_view event) {
        // Other events, such as "opened" or "hovered", are dropped here, as are clicks on
        // separators, submenus and unknown ids.
        if (event != "clicked" || clickable(id) == nullptr) return;
        clicks.push_back(id);
        if (click_source == 0) click_source = g_idle_add(deliver_clicks, this);
    }

    static gboolean deliver_clicks(gpointer data) {
        auto* self = static_cast<State*>(data);
        // Returning G_SOURCE_REMOVE destroys this source, so its id is forgotten first. Then a
        // click that arrives while the handlers run can schedule a new callback, and the
        // destructor does not remove a source that no longer exists.
        self->click_source = 0;
        // Replies already returned are written before anything the handler does (which may
        // be to exit).
        g_dbus_connection_flush_sync(self->connection, nullptr, nullptr);
        // The queue is swapped out so that clicks arriving during the loop wait for the next
        // callback. Each id is checked again because the menu may have been replaced since the
        // click, even by the handler of the click before it.
        std::deque<int32_t> due;
        due.swap(self->clicks);
        for (int32_t id : due)
            if (self->clickable(id) != nullptr && self->callbacks.activate)
                self->callbacks.activate(id);
        return G_SOURCE_REMOVE;
    }

    // Takes over a new list of top-level items and tells hosts as little as needed: LayoutUpdated
    // when the shape changed, ItemsPropertiesUpdated when only properties did, and nothing when
    // both are equal.
    void replace_menu(const std::vector<TrayItem>& items) {
        TrayItem next;
        next.children = items;
        if (!same_shape(root, next)) {
            // The new tree, index and revision must be in place before the signal, because hosts
            // answer it with GetLayout. The parent 0 in the signal means that the whole menu is to
            // be read again.
            root = std::move(next);
            reindex();
            ++revision;
            emit(TRAY_MENU_PATH, TRAY_MENU_INTERFACE, "LayoutUpdated",
                 g_variant_new("(ui)", revision, 0));
            return;
        }
        // Same ids in the same places: only properties can differ.
        GVariantBuilder updated;
        GVariantBuilder removed;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
        bool changed = false;
        // The old properties are copied while the index still points into the old tree. Equal
        // shapes have equal ids, so each id looked up in `before` below is there.
        std::unordered_map<int32_t, Properties> before;
        for (const auto& [id, item] : index) before.emplace(id, properties_of(*item));
        root = std::move(next);
        reindex();
        std::vector<int32_t> ids;
        for (const auto& [id, item] : index) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        for (int32_t id : ids) {
            const Properties& old = before[id];
            const Properties now = properties_of(*find(id));
            Properties differ;
            // If item 5 goes from toggle-state 0 to 1 under the same label, `differ` holds
            // toggle-state alone and the label is not sent again.
            for (const auto& [name, value] : now) {
                auto it = old.find(name);
                if (it == old.end() || it->second != value) differ.emplace(name, value);
            }
            if (!differ.empty()) {
                g_variant_builder_add(&updated, "(i@a{sv})", id, properties_variant(differ, {}));
                changed = true;
            }
            // Borrows the names from `old`, which lives until the end of the method;
            // g_variant_new_strv copies them.
            std::vector<const char*> gone;
            for (const auto& [name, value] : old)
                if (now.count(name) == 0) gone.push_back(name.c_str());
            if (!gone.empty()) {
                g_variant_builder_add(&removed, "(i@as)", id,
                                      g_variant_new_strv(gone.data(), gone.size()));
                changed = true;
            }
        }
        // The builders are normally consumed by g_variant_new. When no signal is sent, they have
        // to be cleared by hand or their memory would leak.
        if (!changed) {
            g_variant_builder_clear(&updated);
            g_variant_builder_clear(&removed);
            return;
        }
        emit(TRAY_MENU_PATH, TRAY_MENU_INTERFACE, "ItemsPropertiesUpdated",
             g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
    }
};

namespace {

// Answers with an empty reply, so the host's call succeeds instead of running into a timeout.
void item_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
    // Activate, SecondaryActivate, ContextMenu, Scroll: the menu is the whole interface.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* item_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                   GError**, gpointer data) {
    return static_cast<const Tray::State*>(data)->item_property(property);
}

void menu_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<Tray::State*>(data)->menu_call(method, params, invocation);
}

GVariant* menu_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                   GError**, gpointer data) {
    return static_cast<const Tray::State*>(data)->menu_property(property);
}

// The setter is null because each property in INTROSPECTION_XML is read-only.
const GDBusInterfaceVTable ITEM_VTABLE = {item_method, item_get, nullptr, {}};
const GDBusInterfaceVTable MENU_VTABLE = {menu_method, menu_get, nullptr, {}};

}  // namespace

// Puts both objects on the bus before requesting the name, so a host that sees the name can read
// icon and menu at once. The outcome of the name request and the watch arrives later through the
// main loop, so tray_found is still empty when the constructor returns.
Tray::Tray(GDBusConnection* connection, TrayCallbacks callbacks) : state_(new State) {
    State& s = *state_;
    s.connection = G_DBUS_CONNECTION(g_object_ref(connection));
    s.callbacks = std::move(callbacks);
    // The process id keeps the names of several running instances apart: process 1234 asks for
    // "org.kde.StatusNotifierItem-1234-1".
    s.service = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    s.cancellable = g_cancellable_new();
    s.node = g_dbus_node_info_new_for_xml(INTROSPECTION_XML, nullptr);
    // Enters the empty root under id 0, so that GetLayout for the root works even before the first
    // set_menu.
    s.reindex();

    s.item_registration = g_dbus_connection_register_object(
        s.connection, TRAY_ITEM_PATH,
        g_dbus_node_info_lookup_interface(s.node, TRAY_ITEM_INTERFACE), &ITEM_VTABLE, &s, nullptr,
        nullptr);
    s.menu_registration = g_dbus_connection_register_object(
        s.connection, TRAY_MENU_PATH,
        g_dbus_node_info_lookup_interface(s.node, TRAY_MENU_INTERFACE), &MENU_VTABLE, &s, nullptr,
        nullptr);

    // With DO_NOT_QUEUE a name that is already taken is reported as lost right away instead of
    // being waited for, and the unique name is used in its place.
    s.own_id = g_bus_own_name_on_connection(
        s.connection, s.service.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer data) {
            static_cast<State*>(data)->settle_name(true);
        },
        [](GDBusConnection*, const char*, gpointer data) {
            State* self = static_cast<State*>(data);
            // Lost after owning it: the bus went away; there is nobody to register with.
            if (!self->name_settled) self->settle_name(false);
        },
        &s, nullptr);
    s.watch_id = g_bus_watch_name_on_connection(
        s.connection, TRAY_WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer data) {
            static_cast<State*>(data)->watcher_appeared();
        },
        [](GDBusConnection*, const char*, gpointer data) {
            static_cast<State*>(data)->watcher_vanished();
        },
        &s, nullptr);
}

// Stops everything that holds a raw pointer to the State before letting go of what it uses.
// Cancelled watcher calls still run their callbacks later, but those see the cancellation and
// return without touching the State.
Tray::~Tray() {
    State& s = *state_;
    if (s.click_source != 0) g_source_remove(s.click_source);
    g_cancellable_cancel(s.cancellable);
    g_bus_unwatch_name(s.watch_id);
    g_bus_unown_name(s.own_id);
    g_dbus_connection_unregister_object(s.connection, s.menu_registration);
    g_dbus_connection_unregister_object(s.connection, s.item_registration);
    g_dbus_node_info_unref(s.node);
    g_object_unref(s.cancellable);
    g_object_unref(s.connection);
}

const std::string& Tray::service_name() const {
    return state_->service;
}

// Empty until the watcher or host has given the first answer, and unchanged from then on.
std::optional<bool> Tray::tray_found() const {
    return state_->tray_found;
}

// Icon and tooltip are compared separately, so repeating a value sends no signal. The new value is
// stored before the signal, which carries no data: hosts react by reading the property again.
void Tray::set_icon(std::string_view icon_name, std::string_view tooltip) {
    State& s = *state_;
    if (s.icon_name != icon_name) {
        s.icon_name = icon_name;
        s.emit(TRAY_ITEM_PATH, TRAY_ITEM_INTERFACE, "NewIcon", nullptr);
    }
    if (s.tooltip != tooltip) {
        s.tooltip = tooltip;
        s.emit(TRAY_ITEM_PATH, TRAY_ITEM_INTERFACE, "NewToolTip", nullptr);
    }
}

void Tray::set_menu(const std::vector<TrayItem>& items) {
    state_->replace_menu(items);
}

}  // namespace vornik::desktop
