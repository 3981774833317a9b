// The one place that knows which platform we are built for: Apple's frameworks, or the
// simulator's declarations of the same interfaces. Everything else in src/ is platform-neutral.
#pragma once

#if defined(__APPLE__)

// Every message is cast to its exact type, so objc_msgSend must not be callable as a variadic
// function: with the non-variadic void(void) prototype an uncast call does not compile.
#ifndef OBJC_OLD_DISPATCH_PROTOTYPES
#define OBJC_OLD_DISPATCH_PROTOTYPES 0
#endif
// ApplicationServices pulls in AssertMacros.h, whose lower-case check()/verify()/require()
// macros would rewrite ordinary C++ names; keep only the underscored spellings.
#ifndef __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0
#endif

#include <ApplicationServices/ApplicationServices.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <pthread.h>

// Exported by libobjc (they are what @autoreleasepool compiles to) but declared in no public
// header.
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* token);

namespace vornik::platform {

inline constexpr bool SIMULATED = false;

// BOOL is bool on arm64 and signed char on x86_64. The compiler says which when it defines
// __OBJC_BOOL_IS_BOOL; otherwise the architecture decides, as objc.h does.
#if defined(__OBJC_BOOL_IS_BOOL)
#if __OBJC_BOOL_IS_BOOL
using ObjBool = bool;
#else
using ObjBool = signed char;
#endif
#elif defined(__aarch64__) || defined(__arm64__)
using ObjBool = bool;
#else
using ObjBool = signed char;
#endif

// Untyped entry point of a message; callers cast it to the method's exact type. No _stret or
// _fpret variant is needed: no message we send returns a struct or a long double.
using RawImp = void (*)();

inline RawImp message_imp(id /*receiver*/, SEL /*selector*/) noexcept {
    return reinterpret_cast<RawImp>(&objc_msgSend);
}

// Nothing in the program references an AppKit symbol directly, so a linker that drops unused
// dylibs could leave AppKit unmapped and every class lookup empty. Loading it by path makes
// sure it is there before the first lookup; it is a no-op when it is already mapped.
inline bool load_frameworks() noexcept {
    return dlopen("/System/Library/Frameworks/AppKit.framework/AppKit", RTLD_NOW | RTLD_GLOBAL) !=
           nullptr;
}

// The class of that name, or null. Current SDKs declare objc_getClass as returning id, older
// ones and GCC's runtime as returning Class; the cast accepts either.
inline Class find_class(const char* name) noexcept {
    return reinterpret_cast<Class>(objc_getClass(name));
}

}  // namespace vornik::platform

#else

#include "macos_sim.h"

namespace vornik::platform {

inline constexpr bool SIMULATED = true;

using ObjBool = BOOL;

using RawImp = void (*)();

// GCC's runtime resolves the implementation first; nil receivers get a method returning zero.
inline RawImp message_imp(id receiver, SEL selector) noexcept {
    return reinterpret_cast<RawImp>(objc_msg_lookup(receiver, selector));
}

inline bool load_frameworks() noexcept {
    return vornik_sim_load();
}

inline Class find_class(const char* name) noexcept {
    return objc_getClass(name);
}

}  // namespace vornik::platform

#endif

// Where the configuration file lives: the Linux desktop keeps it where the XDG base-directory
// rule says, the Mac and the scripted world (which stands in for the Mac) under Application
// Support.
namespace vornik::platform {
#if defined(VORNIK_DESKTOP_WORLD)
inline constexpr bool XDG_CONFIG = true;
#else
inline constexpr bool XDG_CONFIG = false;
#endif
}  // namespace vornik::platform

static_assert(sizeof(vornik::platform::ObjBool) == 1);
