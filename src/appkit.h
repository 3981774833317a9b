// Thin typed wrappers over the AppKit and Foundation objects vornik talks to. Each wrapper is
// just the object pointer; each method is one message with the method's real C types.
// Ownership follows Cocoa's rule: results of alloc/init and new are owned (+1), all others are
// borrowed and must be retained (objc::Ref::retain) to be kept.
#pragma once

#include <string>

#include "objc.h"

namespace vornik::appkit {

using objc::Message;
using objc::ObjBool;
using objc::sel;
namespace sig = objc::sig;

struct Object {
    id ptr = nullptr;
    explicit operator bool() const noexcept { return ptr != nullptr; }
};

struct String : Object {
    // Autoreleased; nil when `utf8` is not valid UTF-8.
    static String with_utf8(const char* utf8) noexcept {
        return {Message<sig::stringWithUTF8String_>::send(objc::as_id(objc::cls().NSString),
                                                          sel().stringWithUTF8String_, utf8)};
    }
    // Copies the text out at once: the returned buffer may die with the string.
    std::string utf8() const {
        const char* text = Message<sig::UTF8String>::send(ptr, sel().UTF8String);
        return text != nullptr ? std::string(text) : std::string();
    }
};

struct Image : Object {
    // Autoreleased; nil when the system has no symbol of that name.
    static Image system_symbol(String name, String description) noexcept {
        return {Message<sig::imageWithSystemSymbolName_accessibilityDescription_>::send(
            objc::as_id(objc::cls().NSImage),
            sel().imageWithSystemSymbolName_accessibilityDescription_, name.ptr, description.ptr)};
    }
};

struct Button : Object {
    void set_image(Image image) const noexcept {
        Message<sig::setImage_>::send(ptr, sel().setImage_, image.ptr);
    }
};

struct Menu;

struct MenuItem : Object {
    // Owned (+1): alloc followed by the designated initialiser.
    static MenuItem make(String title, SEL action, String key_equivalent) noexcept {
        id raw = Message<sig::alloc>::send(objc::as_id(objc::cls().NSMenuItem), sel().alloc);
        return {Message<sig::initWithTitle_action_keyEquivalent_>::send(
            raw, sel().initWithTitle_action_keyEquivalent_, title.ptr, action, key_equivalent.ptr)};
    }
    // Autoreleased.
    static MenuItem separator() noexcept {
        return {Message<sig::separatorItem>::send(objc::as_id(objc::cls().NSMenuItem),
                                                  sel().separatorItem)};
    }
    // The target is weak: the item does not keep it alive.
    void set_target(Object target) const noexcept {
        Message<sig::setTarget_>::send(ptr, sel().setTarget_, target.ptr);
    }
    inline void set_submenu(Menu submenu) const noexcept;
    String title() const noexcept { return {Message<sig::title>::send(ptr, sel().title)}; }
    void set_state(long state) const noexcept {
        Message<sig::setState_>::send(ptr, sel().setState_, state);
    }
    long state() const noexcept { return Message<sig::state>::send(ptr, sel().state); }
};

struct Menu : Object {
    // Owned (+1).
    static Menu make() noexcept {
        return {Message<sig::new_>::send(objc::as_id(objc::cls().NSMenu), sel().new_)};
    }
    // The menu retains the item.
    void add_item(MenuItem item) const noexcept {
        Message<sig::addItem_>::send(ptr, sel().addItem_, item.ptr);
    }
    long number_of_items() const noexcept {
        return Message<sig::numberOfItems>::send(ptr, sel().numberOfItems);
    }
    MenuItem item_at_index(long index) const noexcept {
        return {Message<sig::itemAtIndex_>::send(ptr, sel().itemAtIndex_, index)};
    }
};

inline void MenuItem::set_submenu(Menu submenu) const noexcept {
    Message<sig::setSubmenu_>::send(ptr, sel().setSubmenu_, submenu.ptr);
}

struct StatusItem : Object {
    // Owned by the status item; nil when it has none.
    Button button() const noexcept { return {Message<sig::button>::send(ptr, sel().button)}; }
    void set_menu(Menu menu) const noexcept {
        Message<sig::setMenu_>::send(ptr, sel().setMenu_, menu.ptr);
    }
};

inline constexpr double VARIABLE_STATUS_ITEM_LENGTH = -1.0;

struct StatusBar : Object {
    static StatusBar system() noexcept {
        return {Message<sig::systemStatusBar>::send(objc::as_id(objc::cls().NSStatusBar),
                                                    sel().systemStatusBar)};
    }
    // Autoreleased, and the bar does not keep it: the item disappears when it is deallocated.
    StatusItem status_item(double length) const noexcept {
        return {
            Message<sig::statusItemWithLength_>::send(ptr, sel().statusItemWithLength_, length)};
    }
};

inline constexpr long ACTIVATION_POLICY_ACCESSORY = 1;

struct Application : Object {
    // The shared instance, created on first use; not owned.
    static Application shared() noexcept {
        return {Message<sig::sharedApplication>::send(objc::as_id(objc::cls().NSApplication),
                                                      sel().sharedApplication)};
    }
    bool set_activation_policy(long policy) const noexcept {
        const ObjBool done =
            Message<sig::setActivationPolicy_>::send(ptr, sel().setActivationPolicy_, policy);
        return done != 0;
    }
    // The delegate is weak: the application does not keep it alive.
    void set_delegate(Object delegate) const noexcept {
        Message<sig::setDelegate_>::send(ptr, sel().setDelegate_, delegate.ptr);
    }
    void run() const noexcept { Message<sig::run>::send(ptr, sel().run); }
    void terminate(Object sender) const noexcept {
        Message<sig::terminate_>::send(ptr, sel().terminate_, sender.ptr);
    }
};

struct Sound : Object {
    // The shared named instance, not owned; nil when the system has no such sound.
    static Sound named(String name) noexcept {
        return {Message<sig::soundNamed_>::send(objc::as_id(objc::cls().NSSound), sel().soundNamed_,
                                                name.ptr)};
    }
    void set_volume(float volume) const noexcept {
        Message<sig::setVolume_>::send(ptr, sel().setVolume_, volume);
    }
    bool stop() const noexcept { return Message<sig::stop>::send(ptr, sel().stop) != 0; }
    bool play() const noexcept { return Message<sig::play>::send(ptr, sel().play) != 0; }
};

struct Timer : Object {
    // Autoreleased; the current run loop keeps the timer (default mode) and the timer keeps
    // its target until it is invalidated.
    static Timer scheduled(double interval, Object target, SEL selector, Object user_info,
                           bool repeats) noexcept {
        return {
            Message<sig::scheduledTimerWithTimeInterval_target_selector_userInfo_repeats_>::send(
                objc::as_id(objc::cls().NSTimer),
                sel().scheduledTimerWithTimeInterval_target_selector_userInfo_repeats_, interval,
                target.ptr, selector, user_info.ptr, static_cast<ObjBool>(repeats))};
    }
    void invalidate() const noexcept { Message<sig::invalidate>::send(ptr, sel().invalidate); }
};

}  // namespace vornik::appkit
