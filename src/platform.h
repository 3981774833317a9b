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

// Untyped entry point of a message; callers cast it to the method's exact type. No _stret or
// _fpret variant is needed: no message we send returns a struct or a long double.
using RawImp = void (*)();

inline RawImp message_imp(id /*receiver*/, SEL /*selector*/) noexcept {
    return reinterpret_cast<RawImp>(&objc_msgSend);
}

// The link names AppKit as needed (CMakeLists.txt), so it is mapped although the program
// references none of its symbols. Loading it by path as well costs nothing when it is mapped
// already; whether start-up goes on is for the class lookups to decide, not for this.
inline bool load_frameworks() noexcept {
    return dlopen("/System/Library/Frameworks/AppKit.framework/AppKit", RTLD_NOW | RTLD_GLOBAL) !=
           nullptr;
}

}  // namespace vornik::platform

#else

#include "macos_sim.h"

namespace vornik::platform {

inline constexpr bool SIMULATED = true;

using RawImp = void (*)();

// GCC's runtime resolves the implementation first; nil receivers get a method returning zero.
inline RawImp message_imp(id receiver, SEL selector) noexcept {
    return reinterpret_cast<RawImp>(objc_msg_lookup(receiver, selector));
}

inline bool load_frameworks() noexcept {
    return vornik_sim_load();
}

}  // namespace vornik::platform

#endif

namespace vornik::platform {

// The runtime's own BOOL: on a Mac objc.h makes it bool or signed char as the compiler's
// __OBJC_BOOL_IS_BOOL says (bool on arm64, signed char on x86_64); GCC's runtime makes it
// unsigned char.
using ObjBool = BOOL;
static_assert(sizeof(ObjBool) == 1);

// The class of that name, or null when none is loaded. objc_getClass returns Class in current
// SDKs and in GCC's runtime.
inline Class find_class(const char* name) noexcept {
    return objc_getClass(name);
}

}  // namespace vornik::platform
