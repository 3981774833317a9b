// Typed Objective-C messaging, the selector and class tables, and the ownership holder.
#pragma once

#include <utility>

#include "platform.h"

namespace vornik::objc {

using platform::ObjBool;

// One message send with the method's exact C type, spelled out by the caller as a function
// type: Message<void(long)>::send(item, sel().setState_, 1). The arguments convert to the
// declared parameter types before the call, never by deduction.
template <class Signature>
struct Message;

template <class R, class... Args>
struct Message<R(Args...)> {
    static R send(id receiver, SEL selector, Args... args) noexcept {
        using Fn = R (*)(id, SEL, Args...);
        return reinterpret_cast<Fn>(platform::message_imp(receiver, selector))(receiver, selector,
                                                                                args...);
    }
};

template <class Signature, class... Args>
inline decltype(auto) send(id receiver, SEL selector, Args&&... args) noexcept {
    return Message<Signature>::send(receiver, selector, std::forward<Args>(args)...);
}

inline id as_id(Class cls) noexcept { return reinterpret_cast<id>(cls); }

// Every selector the program sends or implements, registered once. Names follow the selector
// with colons turned into underscores; `new` gets a trailing underscore as it is a keyword.
struct Selectors {
    SEL alloc, init, new_, retain, release, autorelease;
    SEL stringWithUTF8String_, UTF8String;
    SEL sharedApplication, setActivationPolicy_, run, terminate_;
    SEL systemStatusBar, statusItemWithLength_, button, setMenu_, setImage_;
    SEL imageWithSystemSymbolName_accessibilityDescription_;
    SEL addItem_, numberOfItems, itemAtIndex_;
    SEL initWithTitle_action_keyEquivalent_, setTarget_, setSubmenu_, separatorItem, title,
        setState_, state;
    SEL soundNamed_, setVolume_, stop, play;
    SEL scheduledTimerWithTimeInterval_target_selector_userInfo_repeats_, invalidate;
    // The action target's methods.
    SEL toggleMutedDefault_, toggleLiveDefault_, chooseHotkey_, chooseSound_, chooseVolume_,
        retryPermission_, showAbout_, quit_;
};

const Selectors& sel() noexcept;

// The platform classes the program uses. Looked up once; a missing class stops the program
// with its name, since messages to nil would otherwise leave a silently dead interface.
struct Classes {
    Class NSObject, NSString, NSApplication, NSStatusBar, NSImage, NSMenu, NSMenuItem, NSSound,
        NSTimer;
};

const Classes& cls() noexcept;

// A strong reference to an Objective-C object, wrapped in T (a type that is just the pointer).
// Made in exactly two ways: adopt (the +1 we already own, from alloc/init, new, copy) and
// retain (a borrowed object we want to keep).
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    static Ref adopt(T object) noexcept { return Ref(object); }
    static Ref retain(T object) noexcept {
        if (object.ptr != nullptr) send<id()>(object.ptr, sel().retain);
        return Ref(object);
    }

    Ref(const Ref& other) noexcept : Ref(retain(other.object_)) { }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, T{})) { }
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        if (object_.ptr != nullptr) send<void()>(std::exchange(object_, T{}).ptr, sel().release);
    }

    T get() const noexcept { return object_; }
    const T* operator->() const noexcept { return &object_; }
    explicit operator bool() const noexcept { return object_.ptr != nullptr; }

private:
    explicit Ref(T object) noexcept : object_(object) { }
    T object_{};
};

// Keeps autoreleased objects of one stretch of work from piling up: everything before the run
// loop, and each callback that the run loop does not already wrap.
class AutoreleasePool {
public:
    AutoreleasePool() noexcept : token_(objc_autoreleasePoolPush()) { }
    ~AutoreleasePool() { objc_autoreleasePoolPop(token_); }
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    void* token_;
};

}  // namespace vornik::objc
