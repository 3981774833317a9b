/*
 * Builds the Objective-C class that turns menu actions into changes of the application state.
 * make_delegate registers the class on its first call, binding selectors to the static functions
 * of Delegate, and returns an owned instance for the runtime to message. The choice handlers
 * recover what was picked from the sender's title and enter the state through with_app, so a
 * choice does nothing while the slot is empty. Quitting works on the microphone directly, without
 * the state.
 */
#include "delegate.h"

#include "app_state.h"
#include "diag.h"
#include "handoff.h"
#include "mute.h"
#include "termination.h"

namespace vornik {

namespace {

constexpr const char* CLASS_NAME = "VornikDelegate";
// The types the runtime records for every action method, from the action's C type.
constexpr objc::Encoding ACTION_TYPES = objc::encoding<objc::sig::action>();

// Any refusal by the runtime ends the process, so the caller never gets a nil or half-filled
// class.
Class register_class() noexcept {
    Class cls = objc_allocateClassPair(objc::cls().NSObject, CLASS_NAME, 0);
    if (cls == nullptr) stop("cannot register class VornikDelegate: the name is taken");
    const objc::Selectors& s = objc::sel();
    // The implementations must have exactly the C type the encoding above describes.
    using Action = objc::Implementation<objc::sig::action>;
    const struct {
        SEL selector;
        Action impl;
    } methods[] = {
        {s.toggleMutedDefault_, &Delegate::toggle_muted_default},
        {s.toggleLiveDefault_, &Delegate::toggle_live_default},
        {s.chooseHotkey_, &Delegate::choose_hotkey},
        {s.chooseSound_, &Delegate::choose_sound},
        {s.chooseVolume_, &Delegate::choose_volume},
        {s.retryPermission_, &Delegate::retry_permission},
        {s.showAbout_, &Delegate::show_about},
        {s.quit_, &Delegate::quit},
        {s.applicationWillTerminate_, &Delegate::application_will_terminate},
    };
    for (const auto& m : methods) {
        // One colon, at the end: the method takes exactly the one object it is declared with.
        const std::string_view name = sel_getName(m.selector);
        // For "quit:" the first colon is at 4 and the size is 5, so it passes; "a:b:" finds 1
        // instead of 3 and stops.
        if (name.find(':') != name.size() - 1)
            stop(std::string("selector ") + std::string(name) +
                 " does not fit class VornikDelegate");
        const IMP imp = reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(m.impl));
        // Fails when the class itself already has the selector, so a duplicate row in the table
        // stops here.
        if (!class_addMethod(cls, m.selector, imp, ACTION_TYPES.c_str()))
            stop(std::string("cannot add method ") + sel_getName(m.selector) +
                 " to class VornikDelegate");
    }
    objc_registerClassPair(cls);
    return cls;
}

}  // namespace

objc::Ref<appkit::Object> make_delegate() noexcept {
    static const Class cls = register_class();
    id raw = objc::send<id()>(objc::as_id(cls), objc::sel().alloc);
    raw = objc::send<id()>(raw, objc::sel().init);
    if (raw == nullptr) stop("cannot create the VornikDelegate instance");
    // alloc/init already returned +1; adopting takes that reference over, where a retain would
    // leak one.
    return objc::Ref<appkit::Object>::adopt({raw});
}

std::optional<std::string> item_title(appkit::Object sender) {
    if (!sender) return std::nullopt;
    const appkit::MenuItem item{sender};
    return item.title().utf8();
}

void Delegate::toggle_muted_default(id, SEL, id) noexcept {
    with_app([](AppState& state) { state.set_mode(false, true); });
}

void Delegate::toggle_live_default(id, SEL, id) noexcept {
    with_app([](AppState& state) { state.set_mode(true, true); });
}

void Delegate::choose_hotkey(id, SEL, id sender) noexcept {
    const auto title = item_title({sender});
    if (!title) return;
    const auto row = hotkey_by_label(*title);
    if (!row) return;
    with_app([&](AppState& state) { state.set_hotkey(*row); });
}

void Delegate::choose_sound(id, SEL, id sender) noexcept {
    const auto title = item_title({sender});
    if (!title) return;
    // One borrow for both, so the choice is previewed even when it was already selected.
    with_app([&](AppState& state) {
        // Must come first: play_sound plays whatever is stored, and after "None" nothing is, so it
        // stays silent.
        state.set_sound(*title, true);
        state.play_sound();
    });
}

void Delegate::choose_volume(id, SEL, id sender) noexcept {
    const auto title = item_title({sender});
    if (!title) return;
    // The title is the only link to the value: "Medium" gives 0.65, and a title matching no row
    // changes nothing.
    for (const NamedVolume& row : VOLUMES) {
        if (row.name != *title) continue;
        with_app([&](AppState& state) { state.set_volume(row.value, row.name); });
        return;
    }
}

void Delegate::show_about(id, SEL, id) noexcept {
    show_dialog("About Vornik", ABOUT_TEXT);
}

void Delegate::quit(id, SEL, id) noexcept {
    // Leave the microphone live whatever the start mode; a failure changes nothing.
    (void)set_default_input_muted(false);
    // Off the main thread the handler ends after unmuting. The mark has to precede terminate,
    // which calls application_will_terminate on its way out and does not come back here.
    if (pthread_main_np() == 1) {
        mark_microphone_left_live();
        appkit::Application::shared().terminate({});
    }
}

void Delegate::application_will_terminate(id, SEL, id) noexcept {
    leave_microphone_live();
}

}  // namespace vornik
