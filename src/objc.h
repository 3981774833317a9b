// Typed Objective-C messaging, the selector and class tables, and the ownership holder.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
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

inline id as_id(Class cls) noexcept {
    return reinterpret_cast<id>(cls);
}

// The C type of every message the program sends or implements, as the function type after the
// receiver and the selector. Each is spelled once here and used by the wrapper that sends it,
// so the binding can be checked against the type encodings the runtime registered.
namespace sig {
using alloc = id();
using init = id();
using new_ = id();
using retain = id();
using release = void();
using autorelease = id();
using stringWithUTF8String_ = id(const char*);
using UTF8String = const char*();
using sharedApplication = id();
using setActivationPolicy_ = ObjBool(long);
using setDelegate_ = void(id);
using run = void();
using terminate_ = void(id);
using systemStatusBar = id();
using statusItemWithLength_ = id(double);
using button = id();
using setMenu_ = void(id);
using setImage_ = void(id);
using imageWithSystemSymbolName_accessibilityDescription_ = id(id, id);
using addItem_ = void(id);
using numberOfItems = long();
using itemAtIndex_ = id(long);
using initWithTitle_action_keyEquivalent_ = id(id, SEL, id);
using setTarget_ = void(id);
using setSubmenu_ = void(id);
using separatorItem = id();
using title = id();
using setState_ = void(long);
using state = long();
using soundNamed_ = id(id);
using setVolume_ = void(float);
using stop = ObjBool();
using play = ObjBool();
using scheduledTimerWithTimeInterval_target_selector_userInfo_repeats_ = id(double, id, SEL, id,
                                                                            ObjBool);
using invalidate = void();
// The shape of every method of the action target, the timer's included: one object argument
// (the sender or the timer), no result.
using action = void(id);
}  // namespace sig

// Every selector the program sends or implements, registered once. Names follow the selector
// with colons turned into underscores; `new` gets a trailing underscore as it is a keyword.
struct Selectors {
    SEL alloc, init, new_, retain, release, autorelease;
    SEL stringWithUTF8String_, UTF8String;
    SEL sharedApplication, setActivationPolicy_, setDelegate_, run, terminate_;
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
    // The application delegate's method.
    SEL applicationWillTerminate_;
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
        if (object.ptr != nullptr) send<sig::retain>(object.ptr, sel().retain);
        return Ref(object);
    }

    Ref(const Ref& other) noexcept : Ref(retain(other.object_)) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, T{})) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        if (object_.ptr != nullptr)
            send<sig::release>(std::exchange(object_, T{}).ptr, sel().release);
    }

    T get() const noexcept { return object_; }
    const T* operator->() const noexcept { return &object_; }
    explicit operator bool() const noexcept { return object_.ptr != nullptr; }

  private:
    explicit Ref(T object) noexcept : object_(object) {}
    T object_{};
};

// Keeps autoreleased objects of one stretch of work from piling up: everything before the run
// loop, and each callback that the run loop does not already wrap.
class AutoreleasePool {
  public:
    AutoreleasePool() noexcept : token_(objc_autoreleasePoolPush()) {}
    ~AutoreleasePool() { objc_autoreleasePoolPop(token_); }
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

  private:
    void* token_;
};

// Objective-C type encodings of the messages' C types, computed at compile time: what the
// runtime records for a method ("v@:q" for one taking a long and returning nothing), with no
// frame offsets. The methods vornik registers are given these, and the interface test checks
// every message's against the documented table and the runtime.
class Encoding {
  public:
    constexpr Encoding& operator+=(std::string_view part) noexcept {
        for (char c : part) {
            if (size_ < sizeof text_) text_[size_] = c;
            ++size_;
        }
        return *this;
    }
    constexpr Encoding& operator+=(const Encoding& part) noexcept { return *this += part.view(); }
    // Longer than any encoding we produce; an overflow shows as a text that cannot match.
    constexpr std::string_view view() const noexcept {
        return fits() ? std::string_view(text_, size_) : std::string_view("<overflow>");
    }
    // Terminated, for the runtime's C interface.
    constexpr const char* c_str() const noexcept { return fits() ? text_ : "<overflow>"; }
    friend constexpr bool operator==(const Encoding& a, std::string_view b) noexcept {
        return a.view() == b;
    }

  private:
    // The last byte stays NUL.
    constexpr bool fits() const noexcept { return size_ < sizeof text_; }
    char text_[64]{};
    std::size_t size_ = 0;
};

template <class T>
inline constexpr bool always_false = false;

// The code of one argument or result type of a message.
template <class T>
constexpr Encoding type_code() noexcept {
    using U = std::remove_cv_t<T>;
    Encoding e;
    if constexpr (std::is_same_v<U, id>) {
        e += "@";
    } else if constexpr (std::is_same_v<U, Class>) {
        e += "#";
    } else if constexpr (std::is_same_v<U, SEL>) {
        e += ":";
    } else if constexpr (std::is_same_v<U, const char*>) {
        e += "r*";
    } else if constexpr (std::is_void_v<U>) {
        e += "v";
    } else if constexpr (std::is_same_v<U, bool>) {
        e += "B";
    } else if constexpr (std::is_integral_v<U>) {
        // By size, as the compilers encode them on LP64: long and long long are both 'q'.
        constexpr bool s = std::is_signed_v<U>;
        if constexpr (sizeof(U) == 1)
            e += s ? "c" : "C";
        else if constexpr (sizeof(U) == 2)
            e += s ? "s" : "S";
        else if constexpr (sizeof(U) == 4)
            e += s ? "i" : "I";
        else if constexpr (sizeof(U) == 8)
            e += s ? "q" : "Q";
        else
            static_assert(always_false<U>, "no encoding for this integer size");
    } else if constexpr (std::is_same_v<U, float>) {
        e += "f";
    } else if constexpr (std::is_same_v<U, double>) {
        e += "d";
    } else {
        static_assert(always_false<U>, "no encoding for this type");
    }
    return e;
}

template <class Signature>
struct MethodCode;

template <class R, class... Args>
struct MethodCode<R(Args...)> {
    // The result, the receiver, the selector, then the arguments.
    static constexpr Encoding code() noexcept {
        Encoding e = type_code<R>();
        e += "@:";
        ((e += type_code<Args>()), ...);
        return e;
    }
    using Implementation = R (*)(id, SEL, Args...) noexcept;
};

// encoding<void(long)>() is "v@:q", the encoding of a method with that C type.
template <class Signature>
constexpr Encoding encoding() noexcept {
    return MethodCode<Signature>::code();
}

// The C type of a function that implements a method of that C type: the receiver and the
// selector come first.
template <class Signature>
using Implementation = typename MethodCode<Signature>::Implementation;

}  // namespace vornik::objc
