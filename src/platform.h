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
#include <dispatch/dispatch.h>
#include <dlfcn.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <pthread.h>
#include <signal.h>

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

// ---- Hand-offs to other programs, and what the Accessibility flow says ----
// A block of its own: which programs take a dialog or an address, how a child is left with the
// standard descriptors only, and the texts shown when the hotkey cannot be armed.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace vornik::platform {

// How a dialog is handed over: as a one-line script for a script runner, or as a desktop
// notification.
enum class DialogKind { script, notification };

// The programs that take the hand-offs. A bare name is looked up through PATH; a path is
// started as it is.
struct Handoffs {
    DialogKind dialog;
    std::string_view dialog_program;
    std::string_view opener;
};

// What the permission flow writes, opens and shows when the first tap is refused.
struct PermissionTexts {
    std::string_view warning;  // the line on standard error
    std::string_view pane;     // the settings address opened first; empty: nothing is opened
    std::string_view title;
    std::string_view message;
};

inline constexpr PermissionTexts MAC_PERMISSION_TEXTS = {
    "\xE2\x9A\xA0\xEF\xB8\x8F  Accessibility not granted yet \xE2\x80\x94 opening the settings "
    "pane.",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
    "Vornik needs Accessibility access",
    "To toggle your mic with a hotkey, turn ON 'Vornik' under Privacy & Security > Accessibility "
    "(the pane just opened). The menu already works; the hotkey starts working within a second "
    "or two of enabling it \xE2\x80\x94 no restart needed.",
};

// On a Linux desktop "trusted" means that an X display shows the keyboard; there is no pane
// that grants it. Notification servers may read a body as markup: no '&' or '<' here.
inline constexpr PermissionTexts DESKTOP_PERMISSION_TEXTS = {
    "\xE2\x9A\xA0\xEF\xB8\x8F  The hotkey needs an X11 session \xE2\x80\x94 the menu works "
    "without it.",
    "",
    "Vornik needs an X11 session for the hotkey",
    "To toggle your mic with a hotkey, Vornik needs an X11 session: this one has no X display, "
    "or it is a Wayland session, whose keys X11 programs never see. The menu already works.",
};

// On Debian `open` is openvt and there is no osascript: a notification and xdg-open instead.
inline constexpr Handoffs DESKTOP_HANDOFFS = {DialogKind::notification, "notify-send", "xdg-open"};

// Starts a hand-off: posix_spawnp, except in the scripted world, whose stand-in may show the
// hand-off instead of starting it (an interactive run prints it).
inline int spawn_program(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attributes, char* const argv[],
                         char* const envp[]) noexcept {
#if defined(__APPLE__) || defined(VORNIK_DESKTOP_WORLD)
    return posix_spawnp(pid, file, actions, attributes, argv, envp);
#else
    return vornik_sim_spawnp(pid, file, actions, attributes, argv, envp);
#endif
}

#if defined(__APPLE__)

// By path: an empty or relative PATH entry must never start a program from the working folder.
inline constexpr Handoffs HANDOFFS = {DialogKind::script, "/usr/bin/osascript", "/usr/bin/open"};
inline constexpr PermissionTexts PERMISSION_TEXTS = MAC_PERMISSION_TEXTS;

// Keeps `fd` open in the child although every descriptor is close-on-exec there.
inline int spawn_keep_descriptor(posix_spawn_file_actions_t* actions, int fd) noexcept {
    return posix_spawn_file_actions_addinherit_np(actions, fd);
}

// Makes every descriptor that no file action names close in the child.
inline int spawn_close_other_descriptors(posix_spawn_file_actions_t* /*actions*/,
                                         short* flags) noexcept {
    *flags = static_cast<short>(*flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
    return 0;
}

#else

#if defined(VORNIK_DESKTOP_WORLD)
inline constexpr Handoffs HANDOFFS = DESKTOP_HANDOFFS;
inline constexpr PermissionTexts PERMISSION_TEXTS = DESKTOP_PERMISSION_TEXTS;
#else
// The scripted world: the stand-ins of tests are found through PATH.
inline constexpr Handoffs HANDOFFS = {DialogKind::script, "osascript", "open"};
inline constexpr PermissionTexts PERMISSION_TEXTS = MAC_PERMISSION_TEXTS;
#endif

// Descriptors 0-2 stay open in a Linux child unless a file action changes them.
inline int spawn_keep_descriptor(posix_spawn_file_actions_t* /*actions*/, int /*fd*/) noexcept {
    return 0;
}

// For a C library without a close-from action: a close for every descriptor above 2 that is
// open now and would survive the exec.
inline int spawn_close_listed_descriptors(posix_spawn_file_actions_t* actions) noexcept {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return -1;
    const int own = dirfd(listing);
    int result = 0;
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
        const int fd_flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (fd_flags == -1 || (fd_flags & FD_CLOEXEC) != 0) continue;
        result = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd));
        if (result != 0) break;
    }
    closedir(listing);
    return result;
}

inline int spawn_close_other_descriptors(posix_spawn_file_actions_t* actions,
                                         short* /*flags*/) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
    return spawn_close_listed_descriptors(actions);
#endif
}

#endif

}  // namespace vornik::platform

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
