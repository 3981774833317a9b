// The simulator's declarations of the macOS interfaces vornik uses, written from Apple's
// documented signatures. Types have the same sizes and signedness as on macOS (LP64), so the
// program compiles unchanged against either.
#pragma once

#include <objc/message.h>
#include <objc/runtime.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// MacTypes
typedef unsigned int UInt32;
typedef int SInt32;
typedef SInt32 OSStatus;
typedef unsigned char Boolean;
typedef float Float32;

// CoreAudio hardware object model
typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

// The constants are anonymous enums with Apple's underlying types (CF_ENUM(Type) in the SDK);
// a four-character code is written as its value, with the code beside it.
enum : AudioObjectID {
    kAudioObjectUnknown = 0,
};
enum : int {
    kAudioObjectSystemObject = 1,
};
enum : AudioObjectPropertySelector {
    kAudioHardwarePropertyDefaultInputDevice = 0x64496E20,  // 'dIn '
};
enum : AudioObjectPropertySelector {
    kAudioDevicePropertyVolumeScalar = 0x766F6C6D,  // 'volm'
    kAudioDevicePropertyMute = 0x6D757465,          // 'mute'
};
enum : AudioObjectPropertyScope {
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,  // 'glob'
    kAudioObjectPropertyScopeInput = 0x696E7074,   // 'inpt'
};
enum : OSStatus {
    kAudioHardwareNoError = 0,
    kAudioHardwareUnknownPropertyError = 0x77686F3F,   // 'who?'
    kAudioHardwareBadPropertySizeError = 0x2173697A,   // '!siz'
    kAudioHardwareIllegalOperationError = 0x6E6F7065,  // 'nope'
    kAudioHardwareBadObjectError = 0x216F626A,         // '!obj'
};

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);
Boolean AudioObjectHasProperty(AudioObjectID inObjectID,
                               const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32 inDataSize, const void* inData);

// CoreFoundation
typedef const void* CFTypeRef;
typedef long CFIndex;
typedef const struct VornikSimCFString* CFStringRef;
typedef CFStringRef CFRunLoopMode;
typedef const struct VornikSimCFAllocator* CFAllocatorRef;
typedef struct VornikSimMachPort* CFMachPortRef;
typedef struct VornikSimRunLoop* CFRunLoopRef;
typedef struct VornikSimRunLoopSource* CFRunLoopSourceRef;

extern const CFRunLoopMode kCFRunLoopCommonModes;
extern const CFRunLoopMode kCFRunLoopDefaultMode;

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order);
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRelease(CFTypeRef cf);

// CoreGraphics event taps
typedef struct VornikSimEvent* CGEventRef;
typedef struct VornikSimEventTapProxy* CGEventTapProxy;
// CF_ENUM(uint32_t, Name) is a named enum with a fixed underlying type, so an integer passed
// where one is wanted does not compile. Of the long ones only the members vornik uses are here.
enum CGEventType : uint32_t {
    kCGEventNull = 0,
    kCGEventKeyDown = 10,
    kCGEventKeyUp = 11,
    kCGEventFlagsChanged = 12,
    kCGEventTapDisabledByTimeout = 0xFFFFFFFE,
    kCGEventTapDisabledByUserInput = 0xFFFFFFFF,
};
enum CGEventTapLocation : uint32_t {
    kCGHIDEventTap = 0,
    kCGSessionEventTap = 1,
    kCGAnnotatedSessionEventTap = 2,
};
enum CGEventTapPlacement : uint32_t {
    kCGHeadInsertEventTap = 0,
    kCGTailAppendEventTap = 1,
};
enum CGEventTapOptions : uint32_t {
    kCGEventTapOptionDefault = 0,
    kCGEventTapOptionListenOnly = 1,
};
enum CGEventField : uint32_t {
    kCGKeyboardEventAutorepeat = 8,
    kCGKeyboardEventKeycode = 9,
};
typedef uint64_t CGEventMask;
#define CGEventMaskBit(eventType) ((CGEventMask)1 << (eventType))
// CF_OPTIONS(uint64_t, Name) in C++: the type is a plain typedef, so masks combine with | into
// flags, and the masks are an anonymous enum of that type.
typedef uint64_t CGEventFlags;
enum : CGEventFlags {
    kCGEventFlagMaskAlphaShift = 0x00010000,
    kCGEventFlagMaskShift = 0x00020000,
    kCGEventFlagMaskControl = 0x00040000,
    kCGEventFlagMaskAlternate = 0x00080000,
    kCGEventFlagMaskCommand = 0x00100000,
    kCGEventFlagMaskHelp = 0x00400000,
    kCGEventFlagMaskSecondaryFn = 0x00800000,
    kCGEventFlagMaskNumericPad = 0x00200000,
    kCGEventFlagMaskNonCoalesced = 0x00000100,
};
typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                         void* userInfo);

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
CGEventFlags CGEventGetFlags(CGEventRef event);
int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);

// libdispatch, in its C++ shape: each object type derives from dispatch_object_s, so a source
// converts to dispatch_object_t as with Apple's headers compiled as C++.
struct dispatch_object_s {};
struct dispatch_queue_s : dispatch_object_s {};
struct dispatch_queue_main_s : dispatch_queue_s {};
struct dispatch_source_s : dispatch_object_s {};
typedef dispatch_object_s* dispatch_object_t;
typedef dispatch_queue_s* dispatch_queue_t;
typedef dispatch_queue_main_s* dispatch_queue_main_t;
typedef dispatch_source_s* dispatch_source_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
typedef void (*dispatch_function_t)(void*);

extern const struct dispatch_source_type_s _dispatch_source_type_signal;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)

// An inline function over a data symbol in Apple's header; a function here.
dispatch_queue_main_t dispatch_get_main_queue(void);
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_resume(dispatch_object_t object);

// ApplicationServices
Boolean AXIsProcessTrusted(void);

// libSystem: non-zero on the process's main thread
int pthread_main_np(void);

// Objective-C runtime entry points that Apple exports without a public header
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* token);

// posix_spawnp as the scripted world sees it: the world may show the hand-off instead of
// starting it; otherwise the real one runs.
int vornik_sim_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);

// Registers the simulated AppKit and Foundation classes; true once they exist.
bool vornik_sim_load(void);

}  // extern "C"
