// The binding, the interface table in docs/apple_interfaces.md and the runtime must agree on the
// C type of every Objective-C message and every C function the program uses. Nothing here
// needs the simulator's world: on Linux the runtime is the simulator's, on a Mac it is AppKit.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "delegate.h"
#include "encoding.h"
#include "objc.h"

namespace vornik::test {

// The one struct passed to a C function, spelled with its fields as a compiler encodes it.
template <>
struct StructCode<AudioObjectPropertyAddress> {
    // The field types are taken from the declaration with decltype, so a field whose type changes
    // changes this text. The names are written by hand. With three 32-bit unsigned fields the
    // result is "{AudioObjectPropertyAddress=III}".
    static constexpr Encoding code() noexcept {
        Encoding e;
        e += "{AudioObjectPropertyAddress=";
        e += c_type_code<decltype(AudioObjectPropertyAddress::mSelector)>();
        e += c_type_code<decltype(AudioObjectPropertyAddress::mScope)>();
        e += c_type_code<decltype(AudioObjectPropertyAddress::mElement)>();
        e += "}";
        return e;
    }
};

}  // namespace vornik::test

namespace vornik {
namespace {

using objc::Encoding;
using objc::Selectors;
using test::c_type_code;
using test::function_encoding;
namespace sig = objc::sig;

// The encoding above names its fields in a fixed order and would read the same if the declaration
// swapped two of equal type or added padding. Size and offsets pin the layout itself: three 4-byte
// fields at 0, 4 and 8, with nothing after them.
static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(offsetof(AudioObjectPropertyAddress, mSelector) == 0);
static_assert(offsetof(AudioObjectPropertyAddress, mScope) == 4);
static_assert(offsetof(AudioObjectPropertyAddress, mElement) == 8);

// The generator itself, on the shapes that matter: LP64 integers by size, float kept apart from
// double, const char* as "r*", a pointer to a function as "^?".
static_assert(objc::encoding<id(double)>() == "@@:d");
// A long has 8 bytes under LP64, so it shares 'q' with long long. The "@:" after the return type
// is self and _cmd, which objc::encoding puts in itself.
static_assert(objc::encoding<void(long)>() == "v@:q");
static_assert(objc::encoding<void(float)>() == "v@:f");
static_assert(objc::encoding<const char*()>() == "r*@:");
// The SEL in the signature is a real argument, so a second ':' appears after the implied one:
// returns id, self, _cmd, id, SEL, id.
static_assert(objc::encoding<id(id, SEL, id)>() == "@@:@:@");
// function_encoding adds no self and _cmd: the return type is followed directly by the parameters
// as declared.
static_assert(function_encoding<unsigned long long(int, unsigned, short)>() == "QiIs");
// The 'r' stands before the pointer whose target is const: const void* is "r^v", while void** is
// "^^v" and has no 'r'.
static_assert(function_encoding<void(const void*, void**, void (*)(int))>() == "vr^v^^v^?");
static_assert(function_encoding<Class(SEL, const char*, const id*)>() == "#:r*r^@");
// platform_bools swaps one character for one character and takes the first of this code, so a
// longer code would be cut short.
static_assert(objc::type_code<objc::ObjBool>().view().size() == 1);
// Comparing the C string with the view reads up to the first NUL, so this holds when the text is
// terminated exactly at its end. Runtime calls that take an encoding as a const char* depend on
// that.
static_assert(objc::encoding<sig::action>().c_str() == objc::encoding<sig::action>().view());

// ---- Apple's constants, with Apple's types ----

// A CF_ENUM(uint32_t, Name) type is an enumeration with that underlying type, so an integer
// passed where one is wanted does not compile, on a Mac and against the simulator alike.
template <class E, class Underlying>
constexpr bool is_closed_enum() {
    // The branch must be if constexpr: std::underlying_type_t may not be formed for a plain
    // integer, and a type declared as one should give false here, not a compile error inside the
    // template.
    if constexpr (std::is_enum_v<E>) {
        // The underlying type fixes size and signedness, and with them how a value is passed to a
        // C function. The other two tests say that neither an integer of that type nor a plain int
        // turns into E without a cast.
        return std::is_same_v<std::underlying_type_t<E>, Underlying> &&
               !std::is_convertible_v<Underlying, E> && !std::is_convertible_v<int, E>;
    } else {
        return false;
    }
}
static_assert(is_closed_enum<CGEventType, uint32_t>());
static_assert(is_closed_enum<CGEventTapLocation, uint32_t>());
static_assert(is_closed_enum<CGEventTapPlacement, uint32_t>());
static_assert(is_closed_enum<CGEventTapOptions, uint32_t>());
static_assert(is_closed_enum<CGEventField, uint32_t>());
// The constant has the type of ordinary event types, so code handed a CGEventType can compare it
// with this one without a cast.
static_assert(std::is_same_v<decltype(kCGEventTapDisabledByUserInput), CGEventType>);

// CF_OPTIONS(uint64_t, CGEventFlags) is, in C++, a plain integer type beside an anonymous enum of
// masks, so masks combine into flags.
static_assert(std::is_same_v<CGEventFlags, uint64_t>);
static_assert(
    std::is_same_v<std::underlying_type_t<decltype(kCGEventFlagMaskSecondaryFn)>, CGEventFlags>);
// The operands are unscoped enumerators, so '|' promotes them to integers. With the underlying
// type fixed as uint64_t, the result is uint64_t too and can be passed as CGEventFlags without a
// cast. A scoped enum would not compile here.
static_assert(
    std::is_same_v<decltype(kCGEventFlagMaskCommand | kCGEventFlagMaskShift), CGEventFlags>);

// CoreAudio's constants are anonymous enums (CF_ENUM(Type)) of the type they are used as; the
// system object alone is an int.
template <auto Constant, class Underlying>
constexpr bool is_constant_of() {
    using E = decltype(Constant);
    // An `auto` template parameter keeps the constant's own type, so decltype still sees the
    // enumeration. A constant declared as a plain integer gives false even when its type equals
    // Underlying.
    if constexpr (std::is_enum_v<E>) {
        return std::is_same_v<std::underlying_type_t<E>, Underlying>;
    } else {
        return false;
    }
}
// This is the one constant here whose type differs from the parameter it is passed for: an int
// goes where an AudioObjectID is expected, by implicit conversion.
static_assert(is_constant_of<kAudioObjectSystemObject, int>());
static_assert(is_constant_of<kAudioObjectUnknown, AudioObjectID>());
static_assert(
    is_constant_of<kAudioHardwarePropertyDefaultInputDevice, AudioObjectPropertySelector>());
static_assert(is_constant_of<kAudioDevicePropertyMute, AudioObjectPropertySelector>());
static_assert(is_constant_of<kAudioDevicePropertyVolumeScalar, AudioObjectPropertySelector>());
static_assert(is_constant_of<kAudioObjectPropertyScopeGlobal, AudioObjectPropertyScope>());
static_assert(is_constant_of<kAudioObjectPropertyScopeInput, AudioObjectPropertyScope>());
static_assert(is_constant_of<kAudioHardwareNoError, OSStatus>());
static_assert(is_constant_of<kAudioHardwareBadObjectError, OSStatus>());

// The four-character codes, as Apple's headers spell them.
constexpr UInt32 fourcc(const char (&code)[5]) {
    // The first character lands in the highest byte: "mute" is 6D 75 74 65, giving 0x6D757465.
    // Going through unsigned char first keeps a character above 0x7F from being sign-extended over
    // the bytes before it. The parameter is an array of five, so a literal without exactly four
    // characters and its NUL does not compile.
    return static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}
static_assert(kAudioHardwarePropertyDefaultInputDevice == fourcc("dIn "));
static_assert(kAudioDevicePropertyMute == fourcc("mute"));
static_assert(kAudioDevicePropertyVolumeScalar == fourcc("volm"));
static_assert(kAudioObjectPropertyScopeGlobal == fourcc("glob"));
static_assert(kAudioObjectPropertyScopeInput == fourcc("inpt"));
// OSStatus is signed and fourcc returns an unsigned value, hence the cast. ASCII characters leave
// the top bit clear, so these codes stay positive and keep their value.
static_assert(kAudioHardwareUnknownPropertyError == static_cast<OSStatus>(fourcc("who?")));
static_assert(kAudioHardwareBadPropertySizeError == static_cast<OSStatus>(fourcc("!siz")));
static_assert(kAudioHardwareIllegalOperationError == static_cast<OSStatus>(fourcc("nope")));
static_assert(kAudioHardwareBadObjectError == static_cast<OSStatus>(fourcc("!obj")));

// The BOOL of this platform; the document writes every BOOL as 'B', its arm64 encoding.
std::string platform_bools(std::string text) {
    // Where BOOL is a signed char, "v@:B" becomes "v@:c"; where it is a real bool, the text stays
    // as it was. Every 'B' is replaced wherever it stands, so an encoding that contains a C bool,
    // or a struct name with a capital B, must not be passed through here.
    constexpr Encoding BOOL_CODE = objc::type_code<objc::ObjBool>();
    for (char& c : text)
        if (c == 'B') c = BOOL_CODE.view()[0];
    return text;
}

// A runtime encoding without frame offsets or the oneway qualifier: "Vv16@0:8" -> "v@:".
std::string without_offsets(std::string_view runtime) {
    // Digits go wherever they stand, not just after a type, so this suits encodings without
    // arrays, bit-fields or names containing digits. Other qualifiers are kept: "r*16@0:8" becomes
    // "r*@:", and a lost const still shows as a difference.
    std::string out;
    for (char c : runtime)
        if ((c < '0' || c > '9') && c != 'V') out.push_back(c);
    return out;
}

// One message as one receiver gets it. The same selector may have several rows, as alloc does for
// NSMenuItem and VornikDelegate, so receiver and selector together form the key used to look it up
// in the document.
struct MessageRow {
    std::string_view receiver;
    std::string_view selector;  // with '+' for a class method, '-' for an instance method
    // A pointer to the member, not a SEL: the value is read through objc::sel() when a test runs,
    // so building the table needs no registered selectors. It also tells rows that share a field
    // from rows that do not.
    SEL Selectors::*field;
    Encoding binding;
};

template <class Sig>
constexpr MessageRow message(std::string_view receiver, std::string_view selector,
                             SEL Selectors::*field) {
    // This is aggregate initialization, so the order must follow the fields of MessageRow.
    // Receiver and selector are both string views, and swapping them would still compile.
    return {receiver, selector, field, objc::encoding<Sig>()};
}

// Every message the program sends or implements, with the type its wrapper sends it with.
const MessageRow MESSAGES[] = {
    message<sig::alloc>("NSMenuItem", "+alloc", &Selectors::alloc),
    message<sig::alloc>("VornikDelegate", "+alloc", &Selectors::alloc),
    message<sig::init>("VornikDelegate", "-init", &Selectors::init),
    message<sig::new_>("NSMenu", "+new", &Selectors::new_),
    message<sig::retain>("NSObject", "-retain", &Selectors::retain),
    message<sig::release>("NSObject", "-release", &Selectors::release),
    message<sig::autorelease>("NSObject", "-autorelease", &Selectors::autorelease),
    message<sig::stringWithUTF8String_>(
        "NSString", "+stringWithUTF8String:", &Selectors::stringWithUTF8String_),
    message<sig::UTF8String>("NSString", "-UTF8String", &Selectors::UTF8String),
    message<sig::sharedApplication>("NSApplication", "+sharedApplication",
                                    &Selectors::sharedApplication),
    message<sig::setActivationPolicy_>("NSApplication",
                                       "-setActivationPolicy:", &Selectors::setActivationPolicy_),
    message<sig::run>("NSApplication", "-run", &Selectors::run),
    message<sig::terminate_>("NSApplication", "-terminate:", &Selectors::terminate_),
    message<sig::systemStatusBar>("NSStatusBar", "+systemStatusBar", &Selectors::systemStatusBar),
    message<sig::statusItemWithLength_>(
        "NSStatusBar", "-statusItemWithLength:", &Selectors::statusItemWithLength_),
    message<sig::button>("NSStatusItem", "-button", &Selectors::button),
    message<sig::setMenu_>("NSStatusItem", "-setMenu:", &Selectors::setMenu_),
    message<sig::setImage_>("NSStatusBarButton", "-setImage:", &Selectors::setImage_),
    message<sig::imageWithSystemSymbolName_accessibilityDescription_>(
        "NSImage", "+imageWithSystemSymbolName:accessibilityDescription:",
        &Selectors::imageWithSystemSymbolName_accessibilityDescription_),
    message<sig::addItem_>("NSMenu", "-addItem:", &Selectors::addItem_),
    message<sig::numberOfItems>("NSMenu", "-numberOfItems", &Selectors::numberOfItems),
    message<sig::itemAtIndex_>("NSMenu", "-itemAtIndex:", &Selectors::itemAtIndex_),
    message<sig::initWithTitle_action_keyEquivalent_>(
        "NSMenuItem",
        "-initWithTitle:action:keyEquivalent:", &Selectors::initWithTitle_action_keyEquivalent_),
    message<sig::setTarget_>("NSMenuItem", "-setTarget:", &Selectors::setTarget_),
    message<sig::setSubmenu_>("NSMenuItem", "-setSubmenu:", &Selectors::setSubmenu_),
    message<sig::separatorItem>("NSMenuItem", "+separatorItem", &Selectors::separatorItem),
    message<sig::title>("NSMenuItem", "-title", &Selectors::title),
    message<sig::setState_>("NSMenuItem", "-setState:", &Selectors::setState_),
    message<sig::state>("NSMenuItem", "-state", &Selectors::state),
    message<sig::soundNamed_>("NSSound", "+soundNamed:", &Selectors::soundNamed_),
    message<sig::setVolume_>("NSSound", "-setVolume:", &Selectors::setVolume_),
    message<sig::stop>("NSSound", "-stop", &Selectors::stop),
    message<sig::play>("NSSound", "-play", &Selectors::play),
    message<sig::scheduledTimerWithTimeInterval_target_selector_userInfo_repeats_>(
        "NSTimer", "+scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:",
        &Selectors::scheduledTimerWithTimeInterval_target_selector_userInfo_repeats_),
    message<sig::invalidate>("NSTimer", "-invalidate", &Selectors::invalidate),
    message<sig::action>("VornikDelegate", "-toggleMutedDefault:", &Selectors::toggleMutedDefault_),
    message<sig::action>("VornikDelegate", "-toggleLiveDefault:", &Selectors::toggleLiveDefault_),
    message<sig::action>("VornikDelegate", "-chooseHotkey:", &Selectors::chooseHotkey_),
    message<sig::action>("VornikDelegate", "-chooseSound:", &Selectors::chooseSound_),
    message<sig::action>("VornikDelegate", "-chooseVolume:", &Selectors::chooseVolume_),
    message<sig::action>("VornikDelegate", "-retryPermission:", &Selectors::retryPermission_),
    message<sig::action>("VornikDelegate", "-showAbout:", &Selectors::showAbout_),
    message<sig::action>("VornikDelegate", "-quit:", &Selectors::quit_),
    message<sig::setDelegate_>("NSApplication", "-setDelegate:", &Selectors::setDelegate_),
    message<sig::action>("VornikDelegate",
                         "-applicationWillTerminate:", &Selectors::applicationWillTerminate_),
};

// A C function, a callback type or a data symbol. For kCFRunLoopCommonModes the binding is the
// code of the variable's type alone, with no parameters, which is why that row is written out and
// does not go through function().
struct FunctionRow {
    std::string_view name;
    Encoding binding;
};

template <class F>
constexpr FunctionRow function(std::string_view name) {
    // The callers pass decltype of a function's name, which is not evaluated: the row records the
    // declared type and nothing is called.
    return {name, function_encoding<F>()};
}

// Every C function and data symbol whose declaration the program compiles against (the SDK's on
// a Mac, the simulator's and GCC's runtime's on Linux).
const FunctionRow FUNCTIONS[] = {
    function<decltype(AudioObjectGetPropertyData)>("AudioObjectGetPropertyData"),
    function<decltype(AudioObjectHasProperty)>("AudioObjectHasProperty"),
    function<decltype(AudioObjectSetPropertyData)>("AudioObjectSetPropertyData"),
    function<decltype(CGEventTapCreate)>("CGEventTapCreate"),
    function<CGEventTapCallBack>("CGEventTapCallBack"),
    function<decltype(CGEventTapEnable)>("CGEventTapEnable"),
    function<decltype(CGEventGetFlags)>("CGEventGetFlags"),
    function<decltype(CGEventGetIntegerValueField)>("CGEventGetIntegerValueField"),
    function<decltype(CFMachPortCreateRunLoopSource)>("CFMachPortCreateRunLoopSource"),
    function<decltype(CFRunLoopGetCurrent)>("CFRunLoopGetCurrent"),
    function<decltype(CFRunLoopAddSource)>("CFRunLoopAddSource"),
    {"kCFRunLoopCommonModes", c_type_code<decltype(kCFRunLoopCommonModes)>()},
    function<decltype(AXIsProcessTrusted)>("AXIsProcessTrusted"),
    function<decltype(pthread_main_np)>("pthread_main_np"),
    function<decltype(dispatch_get_main_queue)>("dispatch_get_main_queue"),
    function<decltype(dispatch_source_create)>("dispatch_source_create"),
    function<decltype(dispatch_source_set_event_handler_f)>("dispatch_source_set_event_handler_f"),
    function<decltype(dispatch_resume)>("dispatch_resume"),
    function<decltype(signal)>("signal"),
    function<decltype(objc_autoreleasePoolPush)>("objc_autoreleasePoolPush"),
    function<decltype(objc_autoreleasePoolPop)>("objc_autoreleasePoolPop"),
    function<decltype(sel_registerName)>("sel_registerName"),
    function<decltype(sel_getName)>("sel_getName"),
    function<decltype(objc_allocateClassPair)>("objc_allocateClassPair"),
    function<decltype(objc_registerClassPair)>("objc_registerClassPair"),
};

// ---- The document ----

std::string read_document() {
    // A file that cannot be opened throws nothing and gives an empty string. DocumentHasBothBlocks
    // turns that into a clear failure.
    std::ifstream in(std::string(VORNIK_SOURCE_DIR) + "/docs/apple_interfaces.md");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> words(const std::string& line) {
    // A run of spaces or tabs counts as one separator, so columns in the document may be aligned
    // freely. A blank line gives an empty vector.
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The lines of the fenced block opened by "```" + info, split into words.
std::vector<std::vector<std::string>> block(const std::string& document, std::string_view info) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(document);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!inside) {
            // The whole line must match, so "```messages" opens the block but the same text with a
            // trailing space does not. Lines before it are passed over.
            inside = line == "```" + std::string(info);
        } else if (line.rfind("```", 0) == 0) {
            // Leaving the loop here means that the first block with this info string counts and a
            // later one of the same name is not read.
            break;
        } else if (!words(line).empty()) {
            rows.push_back(words(line));
        }
    }
    return rows;
}

// The cells of every table row, trimmed, without the outer pipes.
std::vector<std::vector<std::string>> table_rows(const std::string& document) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(document);
    for (std::string line; std::getline(in, line);) {
        // The pipe must be in the first column. Header and separator rows come through as well,
        // which does no harm because callers search for particular cells.
        if (line.empty() || line[0] != '|') continue;
        std::vector<std::string> cells;
        // Dropping the leading pipe keeps an empty cell from coming first and shifting the column
        // numbers. The closing pipe adds no cell, since getline finds nothing after it. A pipe
        // inside a cell would split it, as no escape is recognised.
        std::istringstream cells_in(line.substr(1));
        for (std::string cell; std::getline(cells_in, cell, '|');) {
            const size_t first = cell.find_first_not_of(' ');
            const size_t last = cell.find_last_not_of(' ');
            // For " ab " first is 1 and last is 2, so two characters are kept. A cell that is
            // empty or all spaces has no first character, and substr would throw on npos without
            // the test.
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

std::string code(std::string_view text) {
    // The fenced blocks hold bare text while the table cells wrap theirs in backticks, so block
    // text is wrapped before the two are compared.
    return "`" + std::string(text) + "`";
}

// "receiver selector" -> encoding, from the messages block.
std::map<std::string, std::string> documented_messages(const std::string& document) {
    std::map<std::string, std::string> out;
    for (const auto& w : block(document, "messages")) {
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
        // returning a map cannot do. A malformed line is reported and left out, and reading goes
        // on.
        EXPECT_EQ(w.size(), 3u) << "malformed line in the messages block";
        if (w.size() == 3) {
            // The sign stays in the key, as in "NSMenu +new", so class and instance methods of one
            // name do not collide. emplace leaves the earlier entry in place when the key exists,
            // and the false in .second reports the duplicate.
            EXPECT_TRUE(out.emplace(w[0] + " " + w[1], w[2]).second) << "twice: " << w[1];
        }
    }
    return out;
}

std::map<std::string, std::string> documented_functions(const std::string& document) {
    std::map<std::string, std::string> out;
    for (const auto& w : block(document, "functions")) {
        // Functions have no receiver, so a line is a name and an encoding, and the name alone is
        // the key.
        EXPECT_EQ(w.size(), 2u) << "malformed line in the functions block";
        if (w.size() == 2) {
            EXPECT_TRUE(out.emplace(w[0], w[1]).second) << "twice: " << w[0];
        }
    }
    return out;
}

// The suite reads the file once, and the tests parse that shared text again whenever they need a
// map or the table. None of them changes it, so they can run in any order or alone.
class AppleInterfaces : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { document_ = new std::string(read_document()); }
    static void TearDownTestSuite() {
        delete document_;
        document_ = nullptr;
    }
    // Dereferences without a check: it may be called from a test body, between SetUpTestSuite and
    // TearDownTestSuite, but not while static objects are being set up.
    static const std::string& document() { return *document_; }

  private:
    static inline std::string* document_ = nullptr;
};

// The tests below look up each row of the program's tables in the document. Equal counts close the
// other direction: a line in the document that the program no longer uses makes its block one
// entry too long.
TEST_F(AppleInterfaces, DocumentHasBothBlocks) {
    ASSERT_FALSE(document().empty()) << "docs/apple_interfaces.md not found";
    EXPECT_EQ(documented_messages(document()).size(), std::size(MESSAGES));
    EXPECT_EQ(documented_functions(document()).size(), std::size(FUNCTIONS));
}

TEST_F(AppleInterfaces, EveryRegisteredSelectorHasARowWithItsSpelling) {
    // Each field of the selector table is named after its selector; the rows say which text.
    std::vector<SEL Selectors::*> seen;
    for (const MessageRow& row : MESSAGES) {
        SCOPED_TRACE(std::string(row.selector));
        // The sign is cut off before comparing, so "+alloc" is checked against "alloc". A field
        // registered under another selector's text fails here, even when both have the same
        // signature.
        EXPECT_STREQ(sel_getName(objc::sel().*row.field),
                     std::string(row.selector.substr(1)).c_str());
        bool known = false;
        // Pointers to members can be compared for equality but have no order, so a linear search
        // stands in for a std::set. alloc has two rows and is counted once.
        for (auto field : seen) known = known || field == row.field;
        if (!known) seen.push_back(row.field);
    }
    // A selector added to the table without a row here (and in the document) shows up as a
    // count that no longer matches.
    EXPECT_EQ(seen.size(), sizeof(Selectors) / sizeof(SEL));
}

TEST_F(AppleInterfaces, BindingTypesMatchTheDocumentedMessages) {
    const auto documented = documented_messages(document());
    for (const MessageRow& row : MESSAGES) {
        const std::string key = std::string(row.receiver) + " " + std::string(row.selector);
        SCOPED_TRACE(key);
        const auto it = documented.find(key);
        // This has to be an ASSERT, since the next line dereferences the iterator. It ends the
        // whole test, so rows after the first missing one go unchecked until that one is
        // documented.
        ASSERT_NE(it, documented.end()) << "no line in the messages block";
        // The binding already carries this platform's BOOL, so the document's side alone is
        // converted.
        EXPECT_EQ(row.binding.view(), platform_bools(it->second));
    }
}

TEST_F(AppleInterfaces, BindingDeclarationsMatchTheDocumentedFunctions) {
    const auto documented = documented_functions(document());
    for (const FunctionRow& row : FUNCTIONS) {
        SCOPED_TRACE(std::string(row.name));
        const auto it = documented.find(std::string(row.name));
        ASSERT_NE(it, documented.end()) << "no line in the functions block";
        // C bool stays 'B' everywhere: none of these functions takes or returns BOOL.
        EXPECT_EQ(row.binding.view(), it->second);
    }
}

// The document states each encoding twice, in a fenced block and in a readable table. This keeps
// the two from drifting apart. It runs from block to table, so a table row without a block line is
// not reported here.
TEST_F(AppleInterfaces, EveryBlockLineHasATableRowWithTheSameEncoding) {
    const auto rows = table_rows(document());
    const auto has_row = [&](const std::string& first, const std::string& second,
                             const std::string& encoding, size_t encoding_cell) {
        for (const auto& cells : rows) {
            // The size test comes first because it covers both reads below: with encoding_cell at
            // 3, a row that passes has at least four cells, so cells[1] exists too. Short rows
            // from other tables are skipped.
            if (cells.size() <= encoding_cell || cells[0] != first) continue;
            // An empty second name leaves the second column unchecked, which is how function rows
            // are matched by their name alone.
            if (!second.empty() && cells[1] != second) continue;
            // A row with the right names and another encoding does not end the search, as a later
            // row may still match.
            if (cells[encoding_cell] == encoding) return true;
        }
        return false;
    };
    for (const auto& [key, encoding] : documented_messages(document())) {
        // The key splits at its first space: in "NSMenu +new" that is index 6, leaving "NSMenu"
        // and "+new" for the first two columns. The sign stays, as the table's selector column
        // must show it as well.
        const size_t space = key.find(' ');
        EXPECT_TRUE(
            has_row(code(key.substr(0, space)), code(key.substr(space + 1)), code(encoding), 3))
            << key << " " << encoding;
    }
    for (const auto& [name, encoding] : documented_functions(document()))
        EXPECT_TRUE(has_row(code(name), "", code(encoding), 3)) << name << " " << encoding;
}

TEST_F(AppleInterfaces, RuntimeMethodsCarryTheDocumentedEncodings) {
    // This has to come before the class lookups below, which expect the framework classes to be
    // registered already.
    ASSERT_TRUE(platform::load_frameworks());
    // Registers VornikDelegate (once per process) so its methods can be looked up too.
    const objc::Ref<appkit::Object> delegate = make_delegate();
    ASSERT_TRUE(delegate);

    for (const auto& [key, encoding] : documented_messages(document())) {
        SCOPED_TRACE(key);
        const size_t space = key.find(' ');
        const std::string receiver = key.substr(0, space);
        // Skips the space and the sign: for "NSMenu +new" the space is at 6, the sign at 7 and the
        // selector starts at 8. The runtime knows selectors without a sign, so the sign just picks
        // the lookup below.
        const std::string selector = key.substr(space + 2);
        const bool class_method = key[space + 1] == '+';

        Class cls = platform::find_class(receiver.c_str());
        ASSERT_NE(cls, nullptr) << "class not registered";
        SEL name = sel_registerName(selector.c_str());
        // Both lookups also search the superclasses, so a method that the named class merely
        // inherits is found. The same name can exist as a class method and as an instance method,
        // so asking for the wrong kind could find nothing or another method.
        Method method =
            class_method ? class_getClassMethod(cls, name) : class_getInstanceMethod(cls, name);
        if (method == nullptr) {
            // A class cluster may implement a method only in a private subclass; the simulator
            // must register every one.
            if (platform::SIMULATED)
                ADD_FAILURE() << "the simulator registers no such method";
            else
                std::cout << "[ note     ] not on the class itself: " << key << "\n";
            // There is no method to ask for its types, so the row ends here. Neither branch above
            // stops the test, and the remaining messages are still checked.
            continue;
        }
        const char* types = method_getTypeEncoding(method);
        ASSERT_NE(types, nullptr);
        // Both sides are brought to one form: the runtime's "v24@0:8q16" loses its frame offsets
        // and becomes "v@:q", and the document's 'B' becomes this platform's BOOL.
        EXPECT_EQ(without_offsets(types), platform_bools(encoding));
    }
}

TEST_F(AppleInterfaces, ActionImplementationsHaveTheActionShape) {
    // What class_addMethod is given for each action: a function taking self, _cmd and one object.
    const Encoding action = objc::encoding<sig::action>();
    // function_encoding counts self and _cmd as ordinary parameters, while objc::encoding adds
    // them to the signature. The texts agree when a function really starts with an object and a
    // SEL. The list is kept by hand, so a new action needs a line here as well as a row in
    // MESSAGES.
    const Encoding implementations[] = {
        function_encoding<decltype(Delegate::toggle_muted_default)>(),
        function_encoding<decltype(Delegate::toggle_live_default)>(),
        function_encoding<decltype(Delegate::choose_hotkey)>(),
        function_encoding<decltype(Delegate::choose_sound)>(),
        function_encoding<decltype(Delegate::choose_volume)>(),
        function_encoding<decltype(Delegate::retry_permission)>(),
        function_encoding<decltype(Delegate::show_about)>(),
        function_encoding<decltype(Delegate::quit)>(),
        function_encoding<decltype(Delegate::application_will_terminate)>(),
    };
    // A mismatch matters because the runtime calls an implementation through a bare pointer:
    // neither the compiler nor the runtime would notice arguments of the wrong type.
    for (const Encoding& e : implementations) EXPECT_EQ(e.view(), action.view());
}

}  // namespace
}  // namespace vornik
