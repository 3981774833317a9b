/*
 * Builds what the menu bar shows in two steps. make_status_item creates the item, its button and
 * both icons in a StatusMenu, and build_menu then fills the rest of that record and attaches the
 * menu. The order is fixed, because build_menu ends by using status.status_item. References follow
 * one pattern: the result of a make call is adopted, while an object the platform hands out is
 * retained. A missing symbol or button stops the program instead of leaving a half-built item.
 */
#include "status_menu.h"

#include <string>

#include "app_state.h"
#include "diag.h"
#include "hotkeys.h"

namespace vornik {

namespace {

// with_utf8 is given a C string, and a view need not end in a NUL, so the text is copied first.
// The copy lives until the call has returned.
appkit::String ns_string(std::string_view text) noexcept {
    return appkit::String::with_utf8(std::string(text).c_str());
}

// Fills a new submenu with one item per title and hangs it under `title` in `parent`.
template <class Titles>
objc::Ref<appkit::Menu> add_submenu(appkit::Menu parent, std::string_view title,
                                    const Titles& titles, SEL action,
                                    appkit::Object target) noexcept {
    // The references returned by make_item and make_submenu_root end with their statements; from
    // then on the menus keep the items alive. Items are added in the order of `titles`, so
    // position i in the submenu is entry i of the table.
    auto submenu = objc::Ref<appkit::Menu>::adopt(appkit::Menu::make());
    for (std::string_view item : titles) submenu->add_item(make_item(item, action, target).get());
    parent.add_item(make_submenu_root(title, submenu.get()).get());
    return submenu;
}

}  // namespace

objc::Ref<appkit::Image> sf_image(std::string_view name, std::string_view description) noexcept {
    const appkit::Image image =
        appkit::Image::system_symbol(ns_string(name), ns_string(description));
    if (!image) stop("SF Symbol not found \xE2\x80\x94 needs macOS 11+");
    return objc::Ref<appkit::Image>::retain(image);
}

objc::Ref<appkit::MenuItem> make_item(std::string_view title, SEL action,
                                      appkit::Object target) noexcept {
    auto item = objc::Ref<appkit::MenuItem>::adopt(
        appkit::MenuItem::make(ns_string(title), action, ns_string("")));
    item->set_target(target);
    return item;
}

objc::Ref<appkit::MenuItem> make_submenu_root(std::string_view title,
                                              appkit::Menu submenu) noexcept {
    auto item = objc::Ref<appkit::MenuItem>::adopt(
        appkit::MenuItem::make(ns_string(title), nullptr, ns_string("")));
    item->set_submenu(submenu);
    return item;
}

StatusMenu make_status_item() noexcept {
    StatusMenu status;
    // The bar does not keep the item: without our reference it would leave the menu bar.
    status.status_item = objc::Ref<appkit::StatusItem>::retain(
        appkit::StatusBar::system().status_item(appkit::VARIABLE_STATUS_ITEM_LENGTH));
    // The button is held by a reference of its own because run() later moves it into the
    // application state separately from the item.
    const appkit::Button button = status.status_item->button();
    if (!button) stop("status item has no button");
    status.button = objc::Ref<appkit::Button>::retain(button);
    status.live_icon = sf_image("mic.fill", "Microphone live");
    status.muted_icon = sf_image("mic.slash.fill", "Microphone muted");
    status.button->set_image(status.live_icon.get());
    return status;
}

void build_menu(StatusMenu& status, appkit::Object target) noexcept {
    const objc::Selectors& s = objc::sel();
    status.menu = objc::Ref<appkit::Menu>::adopt(appkit::Menu::make());
    const appkit::Menu menu = status.menu.get();

    // These two stay in the record, unlike About and Quit below, because their tick marks change
    // with the mode.
    status.muted_default_item = make_item(MUTED_DEFAULT_TITLE, s.toggleMutedDefault_, target);
    status.live_default_item = make_item(LIVE_DEFAULT_TITLE, s.toggleLiveDefault_, target);
    menu.add_item(status.muted_default_item.get());
    menu.add_item(status.live_default_item.get());
    menu.add_item(appkit::MenuItem::separator());

    // add_submenu takes a range of titles, so one column is picked out of each table. The views
    // only have to last until the call returns, since ns_string copies the text.
    std::array<std::string_view, HOTKEYS.size()> hotkey_labels;
    for (size_t i = 0; i < HOTKEYS.size(); ++i) hotkey_labels[i] = HOTKEYS[i].label;
    std::array<std::string_view, VOLUMES.size()> volume_names;
    for (size_t i = 0; i < VOLUMES.size(); ++i) volume_names[i] = VOLUMES[i].name;
    status.hotkey_menu = add_submenu(menu, "Toggle Key", hotkey_labels, s.chooseHotkey_, target);
    status.sound_menu = add_submenu(menu, "Sound", SOUNDS, s.chooseSound_, target);
    status.volume_menu = add_submenu(menu, "Volume", volume_names, s.chooseVolume_, target);
    menu.add_item(appkit::MenuItem::separator());

    menu.add_item(make_item("About Vornik", s.showAbout_, target).get());
    menu.add_item(make_item("Quit Vornik", s.quit_, target).get());
    status.status_item->set_menu(menu);
}

}  // namespace vornik
