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

// Objective-C type encodings, computed from C++ types at compile time: what the runtime
// records for a method ("v@:q" for a method taking a long and returning nothing), with no
// frame offsets.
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
    // Longer than any encoding we produce; an overflow shows as a view that cannot match.
    constexpr std::string_view view() const noexcept {
        return size_ <= sizeof text_ ? std::string_view(text_, size_)
                                     : std::string_view("<overflow>");
    }
    friend constexpr bool operator==(const Encoding& a, std::string_view b) noexcept {
        return a.view() == b;
    }

  private:
    char text_[96]{};
    std::size_t size_ = 0;
};

// The encoding of a class type; opaque ("{?}") unless specialised with its fields.
template <class T>
struct StructCode {
    static constexpr Encoding code() noexcept {
        Encoding e;
        e += "{?}";
        return e;
    }
};

template <class T>
inline constexpr bool always_false = false;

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
    } else if constexpr (std::is_same_v<U, char*>) {
        e += "*";
    } else if constexpr (std::is_void_v<U>) {
        e += "v";
    } else if constexpr (std::is_same_v<U, bool>) {
        e += "B";
    } else if constexpr (std::is_same_v<U, char>) {
        e += "c";
    } else if constexpr (std::is_enum_v<U>) {
        e += type_code<std::underlying_type_t<U>>();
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
    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_pointer_t<U>;
        if constexpr (std::is_function_v<P>) {
            e += "^?";
        } else {
            if constexpr (std::is_const_v<P>) e += "r";
            e += "^";
            e += type_code<std::remove_cv_t<P>>();
        }
    } else if constexpr (std::is_class_v<U>) {
        e += StructCode<U>::code();
    } else {
        static_assert(always_false<U>, "no encoding for this type");
    }
    return e;
}

template <class Signature>
struct Encode;

template <class R, class... Args>
struct Encode<R(Args...)> {
    // A method: the result, the receiver, the selector, then the arguments.
    static constexpr Encoding method() noexcept {
        Encoding e = type_code<R>();
        e += "@:";
        ((e += type_code<Args>()), ...);
        return e;
    }
    // A C function: the result, then the parameters.
    static constexpr Encoding function() noexcept {
        Encoding e = type_code<R>();
        ((e += type_code<Args>()), ...);
        return e;
    }
};

template <class R, class... Args>
struct Encode<R(Args...) noexcept> : Encode<R(Args...)> {};

// encoding<void(long)>() is "v@:q", the encoding of a method with that C type.
template <class Signature>
constexpr Encoding encoding() noexcept {
    return Encode<Signature>::method();
}

// function_encoding<decltype(f)>() is the same notation for a C function: result, parameters.
template <class Function>
constexpr Encoding function_encoding() noexcept {
    return Encode<std::remove_cv_t<std::remove_pointer_t<Function>>>::function();
}

}  // namespace vornik::objc
