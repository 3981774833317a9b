// The tray: a StatusNotifierItem with its menu exported over com.canonical.dbusmenu, on a D-Bus
// connection it is given. It knows nothing of the program: it shows an icon name, a tooltip and a
// tree of items, and reports clicks by the caller's item ids.
//
// Everything runs on the thread-default GMainContext of the thread that made the Tray; clicks are
// reported from an idle callback on the default GMainContext.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornik::desktop {

// One menu entry. An item with children is a submenu; a separator ignores the other fields.
struct TrayItem {
    int32_t id = 0;  // > 0, chosen by the caller, unique in the tree and stable across updates
    std::string label;
    bool separator = false;
    bool checkmark = false;  // shown as a check toggle, ticked while `on`
    bool on = false;
    std::vector<TrayItem> children;
};

struct TrayCallbacks {
    // An item was clicked. Runs from an idle callback, never inside the D-Bus call, so it may
    // end the process. It must not destroy the Tray.
    std::function<void(int32_t id)> activate;
    // At start no tray can show the item: no watcher, or a watcher without a host. Called at
    // most once; the item stays exported and registers when a watcher appears.
    std::function<void()> no_tray;
};

inline constexpr const char* TRAY_ITEM_PATH = "/StatusNotifierItem";
inline constexpr const char* TRAY_MENU_PATH = "/MenuBar";
inline constexpr const char* TRAY_ITEM_INTERFACE = "org.kde.StatusNotifierItem";
inline constexpr const char* TRAY_MENU_INTERFACE = "com.canonical.dbusmenu";
inline constexpr const char* TRAY_WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// The freedesktop icon name for a status-button symbol; "" (a missing image) when it has none.
std::string icon_for_symbol(std::string_view symbol);

class Tray {
  public:
    // Exports the item and its (empty) menu on `connection` at once, owns the item's service
    // name and registers with every watcher that appears. Keeps a reference to `connection`.
    Tray(GDBusConnection* connection, TrayCallbacks callbacks);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // "org.kde.StatusNotifierItem-<pid>-1".
    const std::string& service_name() const;

    // Whether a tray host was found at start; empty until that is known.
    std::optional<bool> tray_found() const;

    // Sets IconName and the tooltip's title; emits NewIcon / NewToolTip for what changed.
    void set_icon(std::string_view icon_name, std::string_view tooltip);

    // Replaces the menu. Same tree shape: ItemsPropertiesUpdated with what changed; otherwise a
    // new layout revision and LayoutUpdated. Nothing is emitted when nothing changed.
    void set_menu(const std::vector<TrayItem>& items);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace vornik::desktop
