/*
 * Builds the two lookup tables that message sends draw on, each in a function-local static: the
 * first call fills it once, even with several threads, and later calls return the same reference.
 * Selectors can be registered before any framework is loaded, while the class table loads the
 * frameworks first and stops the program on a missing class. Both tables hold plain pointers and
 * need no destructor, so a Ref released during exit can still reach its selector.
 */
#include "objc.h"

#include <string>

#include "diag.h"

namespace vornik::objc {

const Selectors& sel() noexcept {
    static const Selectors table = [] {
        // Registration accepts any text, so a misspelt name goes unnoticed here and shows only in
        // use. Each argument needs its colon: "setMenu:" takes one, and "setMenu" would be a
        // different selector.
        auto r = [](const char* name) { return sel_registerName(name); };
        // Zeroed first: a member added to Selectors without a line below stays null.
        Selectors s{};
        s.alloc = r("alloc");
        s.init = r("init");
        s.new_ = r("new");
        s.retain = r("retain");
        s.release = r("release");
        s.autorelease = r("autorelease");
        s.stringWithUTF8String_ = r("stringWithUTF8String:");
        s.UTF8String = r("UTF8String");
        s.sharedApplication = r("sharedApplication");
        s.setActivationPolicy_ = r("setActivationPolicy:");
        s.setDelegate_ = r("setDelegate:");
        s.run = r("run");
        s.terminate_ = r("terminate:");
        s.systemStatusBar = r("systemStatusBar");
        s.statusItemWithLength_ = r("statusItemWithLength:");
        s.button = r("button");
        s.setMenu_ = r("setMenu:");
        s.setImage_ = r("setImage:");
        s.imageWithSystemSymbolName_accessibilityDescription_ =
            r("imageWithSystemSymbolName:accessibilityDescription:");
        s.addItem_ = r("addItem:");
        s.numberOfItems = r("numberOfItems");
        s.itemAtIndex_ = r("itemAtIndex:");
        s.initWithTitle_action_keyEquivalent_ = r("initWithTitle:action:keyEquivalent:");
        s.setTarget_ = r("setTarget:");
        s.setSubmenu_ = r("setSubmenu:");
        s.separatorItem = r("separatorItem");
        s.title = r("title");
        s.setState_ = r("setState:");
        s.state = r("state");
        s.soundNamed_ = r("soundNamed:");
        s.setVolume_ = r("setVolume:");
        s.stop = r("stop");
        s.play = r("play");
        s.scheduledTimerWithTimeInterval_target_selector_userInfo_repeats_ =
            r("scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:");
        s.invalidate = r("invalidate");
        s.toggleMutedDefault_ = r("toggleMutedDefault:");
        s.toggleLiveDefault_ = r("toggleLiveDefault:");
        s.chooseHotkey_ = r("chooseHotkey:");
        s.chooseSound_ = r("chooseSound:");
        s.chooseVolume_ = r("chooseVolume:");
        s.retryPermission_ = r("retryPermission:");
        s.showAbout_ = r("showAbout:");
        s.quit_ = r("quit:");
        s.applicationWillTerminate_ = r("applicationWillTerminate:");
        return s;
    }();
    return table;
}

const Classes& cls() noexcept {
    // Nothing run from this initialiser may call cls() again, stop included: re-entering a
    // static's initialisation is undefined.
    static const Classes table = [] {
        // Only a class that is still missing stops: the classes may be there without the load.
        platform::load_frameworks();
        auto find = [](const char* name) {
            Class c = platform::find_class(name);
            if (c == nullptr) stop(std::string("Objective-C class ") + name + " not found");
            return c;
        };
        // Looked up in this order, so with several classes missing the first one here is the one
        // named.
        Classes c{};
        c.NSObject = find("NSObject");
        c.NSString = find("NSString");
        c.NSApplication = find("NSApplication");
        c.NSStatusBar = find("NSStatusBar");
        c.NSImage = find("NSImage");
        c.NSMenu = find("NSMenu");
        c.NSMenuItem = find("NSMenuItem");
        c.NSSound = find("NSSound");
        c.NSTimer = find("NSTimer");
        return c;
    }();
    return table;
}

}  // namespace vornik::objc
