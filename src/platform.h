// The one place that knows which platform we are built for: Apple's frameworks, or the
// simulator's declarations of the same interfaces. Everything else in src/ is platform-neutral.
#pragma once

#if defined(__APPLE__)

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

// Untyped entry point of a message; callers cast it to the method's exact type.
using RawImp = void (*)();

inline RawImp message_imp(id /*receiver*/, SEL /*selector*/) noexcept {
    return reinterpret_cast<RawImp>(&objc_msgSend);
}

// Nothing in the program references an AppKit symbol directly, so make sure the framework is
// mapped before the first class lookup even if the linker dropped it.
inline bool load_frameworks() noexcept {
    return dlopen("/System/Library/Frameworks/AppKit.framework/AppKit", RTLD_NOW | RTLD_GLOBAL) !=
           nullptr;
}

}  // namespace vornik::platform

#else

#include "macos_sim.h"

namespace vornik::platform {

using ObjBool = BOOL;

using RawImp = void (*)();

// GCC's runtime resolves the implementation first; nil receivers get a method returning zero.
inline RawImp message_imp(id receiver, SEL selector) noexcept {
    return reinterpret_cast<RawImp>(objc_msg_lookup(receiver, selector));
}

inline bool load_frameworks() noexcept { return vornik_sim_load(); }

}  // namespace vornik::platform

#endif

static_assert(sizeof(vornik::platform::ObjBool) == 1);
