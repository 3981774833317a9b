/*
 * Builds the status item and its menu in the simulated world and checks the result from outside:
 * titles and order, check marks, icons, the action each item sends, reference counts, and the
 * messages printed when start-up cannot go on. Most tests call make_status_item() first and then
 * build_menu(), which fills the same StatusMenu and points the items at a target. What happened is
 * read back as lines through output(), which also empties the log, so each check covers only what
 * came after the previous one. Clicks end up in the global DELIVERIES, which has to be cleared
 * before each click.
 */
#include "status_menu.h"

#include <string>
#include <string_view>
#include <vector>

#include "delegate.h"
#include "support.h"

namespace vornik {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::ExitedWithCode;
using ::testing::IsEmpty;

// The menu's texts, written out here rather than taken from the catalogues, so that a changed
// table shows up as a changed menu.
const std::vector<std::string> HOTKEY_TITLES = {
    "Fn (globe)", "Right Command", "Right Option", "Right Control", "F13", "F14", "F15"};
// The order counts here and in the other tables: the click test pairs entry i with submenu item i,
// so "Glass", entry 3, must be the item at index 3.
const std::vector<std::string> SOUND_TITLES = {
    "Pop", "Tink", "Funk", "Glass", "Ping", "Purr", "Submarine", "Bottle", "Hero", "Blow", "None"};
const std::vector<std::string> VOLUME_TITLES = {"Low", "Medium", "Loud"};
constexpr std::string_view MUTED_DEFAULT = "Toggle \u00b7 muted by default";
constexpr std::string_view LIVE_DEFAULT = "Toggle \u00b7 live by default";

// Separators yield an empty string instead of being skipped, so a position in the result is also
// the item's index in the menu.
std::vector<std::string> titles_of(appkit::Menu menu) {
    std::vector<std::string> titles;
    for (long i = 0; i < menu.number_of_items(); ++i)
        titles.push_back(menu.item_at_index(i).title().utf8());
    return titles;
}

std::vector<long> states_of(appkit::Menu menu) {
    std::vector<long> states;
    for (long i = 0; i < menu.number_of_items(); ++i)
        states.push_back(menu.item_at_index(i).state());
    return states;
}

// Only this test's status item may exist: the simulator shows and clicks the first one alive,
// and a state left in APP by an earlier test would still hold its own.
class StatusMenuTest : public test::SimTest {
  protected:
    // The override hides the base SetUp, which installs the default world; without the explicit
    // call a test would run in whatever world the previous one left.
    void SetUp() override {
        test::SimTest::SetUp();
        test::empty_app();
    }
    // GoogleTest makes a new fixture for each test, so this pool outlives the locals of the test
    // body and takes whatever the body autoreleases outside an inner pool.
    objc::AutoreleasePool pool;
};

TEST_F(StatusMenuTest, TopLevelMenuHasNineEntriesInOrder) {
    const objc::Ref<appkit::Object> delegate = make_delegate();
    StatusMenu status = make_status_item();
    build_menu(status, delegate.get());
    // Building writes a single line, for the live icon put on the button. Reading it here also
    // keeps it out of the snapshot compared at the end.
    EXPECT_THAT(output(), ElementsAre("sim: image mic.fill"));

    ASSERT_TRUE(status.menu);
    EXPECT_EQ(status.menu->number_of_items(), 9);
    // Separators have empty titles; the snapshot below tells them apart.
    EXPECT_THAT(titles_of(status.menu.get()),
                ElementsAre(MUTED_DEFAULT, LIVE_DEFAULT, "", "Toggle Key", "Sound", "Volume", "",
                            "About Vornik", "Quit Vornik"));
    // Sizes are in UTF-8 bytes, where the middle dot takes two: 7 for "Toggle ", 2 for the dot and
    // 17 for " muted by default" make 26. The live title is one letter shorter.
    EXPECT_EQ(status.muted_default_item->title().utf8().size(), 26u);
    EXPECT_EQ(status.live_default_item->title().utf8().size(), 25u);
    // Compares addresses, not titles: the references kept in StatusMenu must be the very items in
    // the menu, or changing them later would not show.
    EXPECT_EQ(status.menu->item_at_index(0).ptr, status.muted_default_item.get().ptr);
    EXPECT_EQ(status.menu->item_at_index(1).ptr, status.live_default_item.get().ptr);

    EXPECT_THAT(titles_of(status.hotkey_menu.get()), ElementsAreArray(HOTKEY_TITLES));
    EXPECT_THAT(titles_of(status.sound_menu.get()), ElementsAreArray(SOUND_TITLES));
    EXPECT_THAT(titles_of(status.volume_menu.get()), ElementsAreArray(VOLUME_TITLES));

    // What the status item shows: the live icon, the tree with separators and submenus, and no
    // check mark anywhere.
    sim::print_state();
    // The expected snapshot has 35 lines: these 4, then 8, 12 and 4 for the submenus with their
    // root lines, then 7 more.
    std::vector<std::string> want = {
        "sim: icon mic.fill",
        "sim: item " + std::string(MUTED_DEFAULT) + " = off",
        "sim: item " + std::string(LIVE_DEFAULT) + " = off",
        "sim: separator",
    };
    const struct {
        std::string_view root;
        const std::vector<std::string>& titles;
    } submenus[] = {
        {"Toggle Key", HOTKEY_TITLES}, {"Sound", SOUND_TITLES}, {"Volume", VOLUME_TITLES}};
    for (const auto& submenu : submenus) {
        want.push_back("sim: submenu " + std::string(submenu.root));
        for (const std::string& title : submenu.titles)
            want.push_back("sim: item " + std::string(submenu.root) + " > " + title + " = off");
    }
    // The snapshot goes on past the menu to the device, tap, timers and clock, so a side effect of
    // building on one of those fails the comparison too.
    want.insert(want.end(),
                {"sim: separator", "sim: item About Vornik = off", "sim: item Quit Vornik = off",
                 "sim: device 42 default mute=0 vol0=- vol1=1 vol2=1", "sim: tap none",
                 "sim: timers 0", "sim: time 0"});
    EXPECT_THAT(output(), ElementsAreArray(want));
}

TEST_F(StatusMenuTest, NothingIsTickedAfterBuilding) {
    const objc::Ref<appkit::Object> delegate = make_delegate();
    StatusMenu status = make_status_item();
    build_menu(status, delegate.get());

    // The submenus are listed separately because states_of() looks at one level only.
    const appkit::Menu menus[] = {status.menu.get(), status.hotkey_menu.get(),
                                  status.sound_menu.get(), status.volume_menu.get()};
    for (const appkit::Menu menu : menus) {
        for (long state : states_of(menu)) EXPECT_EQ(state, 0);
    }
}

TEST_F(StatusMenuTest, IconsAreTheTwoMicrophoneSymbols) {
    StatusMenu status = make_status_item();
    ASSERT_TRUE(status.live_icon);
    ASSERT_TRUE(status.muted_icon);
    EXPECT_NE(status.live_icon.get().ptr, status.muted_icon.get().ptr);
    EXPECT_THAT(output(), ElementsAre("sim: image mic.fill"));

    // The images are told apart by putting each on the button, since the simulator then logs the
    // symbol's name.
    status.button->set_image(status.muted_icon.get());
    status.button->set_image(status.live_icon.get());
    EXPECT_THAT(output(), ElementsAre("sim: image mic.slash.fill", "sim: image mic.fill"));
}

TEST_F(StatusMenuTest, IconsAreDescribedAndNoItemHasAShortcut) {
    const objc::Ref<appkit::Object> delegate = make_delegate();
    StatusMenu status = make_status_item();
    build_menu(status, delegate.get());
    EXPECT_EQ(sim::image_description(status.live_icon.get().ptr), "Microphone live");
    EXPECT_EQ(sim::image_description(status.muted_icon.get().ptr), "Microphone muted");

    const appkit::Menu menus[] = {status.menu.get(), status.hotkey_menu.get(),
                                  status.sound_menu.get(), status.volume_menu.get()};
    for (const appkit::Menu menu : menus) {
        // Runs over separators and submenu roots as well; the index is added to the failure
        // message because a separator has no title to name it by.
        for (long i = 0; i < menu.number_of_items(); ++i)
            EXPECT_EQ(sim::key_equivalent(menu.item_at_index(i).ptr), "") << i;
    }
}

// A stand-in action target that records every action it receives.
struct Delivery {
    // Receiver and sender are bare pointers compared by address, so an equal-looking but different
    // item does not match.
    id receiver;
    std::string selector;
    id sender;
    bool operator==(const Delivery&) const = default;
};
// Global because an Objective-C method implementation is a plain function and cannot carry
// captured state.
std::vector<Delivery> DELIVERIES;

// The parameters follow the "v@:@" encoding given at registration. noexcept keeps a C++ exception
// from unwinding into the Objective-C caller.
void record_delivery(id self, SEL cmd, id sender) noexcept {
    DELIVERIES.push_back({self, sel_getName(cmd), sender});
}

objc::Ref<appkit::Object> make_recording_target() {
    // A class name can be registered only once per process, and several tests call this function,
    // so the class is made on the first call and reused.
    static const Class cls = [] {
        Class c = objc_allocateClassPair(objc::cls().NSObject, "StatusMenuTestTarget", 0);
        const objc::Selectors& s = objc::sel();
        for (SEL selector :
             {s.toggleMutedDefault_, s.toggleLiveDefault_, s.chooseHotkey_, s.chooseSound_,
              s.chooseVolume_, s.retryPermission_, s.showAbout_, s.quit_}) {
            class_addMethod(c, selector,
                            reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(&record_delivery)),
                            "v@:@");
        }
        objc_registerClassPair(c);
        return c;
    }();
    // alloc and init hand over one reference, which adopt() takes as it is; retaining again would
    // leak the target.
    id raw = objc::send<id()>(objc::as_id(cls), objc::sel().alloc);
    return objc::Ref<appkit::Object>::adopt({objc::send<id()>(raw, objc::sel().init)});
}

TEST_F(StatusMenuTest, EveryItemWithAnActionSendsItToTheTarget) {
    const objc::Ref<appkit::Object> target = make_recording_target();
    StatusMenu status = make_status_item();
    build_menu(status, target.get());
    // Drops the icon line from building, so that the output after each click can be required to be
    // empty.
    output();

    struct Expected {
        std::vector<std::string> path;
        std::string selector;
        appkit::MenuItem item;
    };
    // Indexes 2 and 6 are separators and 3 to 5 the submenu roots, hence the jump from 1 to 7.
    std::vector<Expected> cases = {
        {{std::string(MUTED_DEFAULT)}, "toggleMutedDefault:", status.menu->item_at_index(0)},
        {{std::string(LIVE_DEFAULT)}, "toggleLiveDefault:", status.menu->item_at_index(1)},
        {{"About Vornik"}, "showAbout:", status.menu->item_at_index(7)},
        {{"Quit Vornik"}, "quit:", status.menu->item_at_index(8)},
    };
    const struct {
        std::string root;
        const std::vector<std::string>& titles;
        appkit::Menu menu;
        std::string selector;
    } submenus[] = {
        {"Toggle Key", HOTKEY_TITLES, status.hotkey_menu.get(), "chooseHotkey:"},
        {"Sound", SOUND_TITLES, status.sound_menu.get(), "chooseSound:"},
        {"Volume", VOLUME_TITLES, status.volume_menu.get(), "chooseVolume:"},
    };
    for (const auto& submenu : submenus) {
        for (size_t i = 0; i < submenu.titles.size(); ++i) {
            cases.push_back({{submenu.root, submenu.titles[i]},
                             submenu.selector,
                             submenu.menu.item_at_index(static_cast<long>(i))});
        }
    }
    // Guards the table itself: 4 top-level items plus 7 keys, 11 sounds and 3 volumes, 25 clicks
    // in all.
    ASSERT_EQ(cases.size(), 4u + 7u + 11u + 3u);

    for (const Expected& c : cases) {
        SCOPED_TRACE(c.path.back());
        DELIVERIES.clear();
        sim::execute(sim::Click{c.path});
        EXPECT_THAT(output(), IsEmpty());
        // Exactly one delivery must arrive, with the clicked item itself as sender.
        EXPECT_THAT(DELIVERIES, ElementsAre(Delivery{target.get().ptr, c.selector, c.item.ptr}));
    }
}

TEST_F(StatusMenuTest, SubmenuRootsHaveNoAction) {
    const objc::Ref<appkit::Object> target = make_recording_target();
    StatusMenu status = make_status_item();
    build_menu(status, target.get());
    output();

    for (const char* root : {"Toggle Key", "Sound", "Volume"}) {
        SCOPED_TRACE(root);
        DELIVERIES.clear();
        // The path stops at the root, and the simulator answers that there is no such item to
        // click.
        sim::execute(sim::Click{{root}});
        EXPECT_THAT(output(), ElementsAre("sim: no such item"));
        EXPECT_THAT(DELIVERIES, IsEmpty());
    }
}

TEST_F(StatusMenuTest, OwnershipAfterThePoolDrains) {
    const objc::Ref<appkit::Object> delegate = make_delegate();
    // Taken before the menu exists, as the baseline that shows the items add no reference to their
    // target.
    const long delegate_refs = sim::retain_count(delegate.get().ptr);
    StatusMenu status;
    {
        // Temporaries autoreleased while building still hold references until this pool drains;
        // the counts below are exact only after that. The StatusMenu is declared outside so that
        // its own references survive.
        objc::AutoreleasePool inner;
        status = make_status_item();
        build_menu(status, delegate.get());
    }

    // Holds raw pointers, so the table does not change the counts it checks.
    const struct {
        const char* what;
        id object;
        long refs;
    } cases[] = {
        // The bar does not keep the status item: ours is its only reference.
        {"status item", status.status_item.get().ptr, 1},
        {"button", status.button.get().ptr, 2},        // the status item's and ours
        {"live icon", status.live_icon.get().ptr, 2},  // the button's and ours
        {"muted icon", status.muted_icon.get().ptr, 1},
        {"menu", status.menu.get().ptr, 2},  // the status item's and ours
        {"muted-default item", status.muted_default_item.get().ptr, 2},  // the menu's and ours
        {"live-default item", status.live_default_item.get().ptr, 2},
        {"hotkey submenu", status.hotkey_menu.get().ptr, 2},  // its root item's and ours
        {"sound submenu", status.sound_menu.get().ptr, 2},
        {"volume submenu", status.volume_menu.get().ptr, 2},
        // Items do not own their target.
        {"delegate", delegate.get().ptr, delegate_refs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sim::retain_count(c.object), c.refs);
    }
    EXPECT_EQ(sim::autoreleased_without_pool(), 0u);

    // Once we let go, the status item is gone from the menu bar, and its menu with it.
    const id item = status.status_item.get().ptr;
    status.status_item.reset();
    // Ours was the last reference, so the count falls to 0; the address was saved beforehand
    // because the Ref is empty by now.
    EXPECT_EQ(sim::retain_count(item), 0);
    output();
    sim::print_state();
    EXPECT_THAT(output(),
                ElementsAre("sim: icon -", "sim: device 42 default mute=0 vol0=- vol1=1 vol2=1",
                            "sim: tap none", "sim: timers 0", "sim: time 0"));
    // Down from 2: the status item gave up its reference when it went, and ours still keeps the
    // menu alive.
    EXPECT_EQ(sim::retain_count(status.menu.get().ptr), 1);
}

TEST_F(StatusMenuTest, MakeItemAndSubmenuRootGiveOwnedItems) {
    const objc::Ref<appkit::Object> target = make_recording_target();
    auto submenu = objc::Ref<appkit::Menu>::adopt(appkit::Menu::make());
    objc::Ref<appkit::MenuItem> item;
    objc::Ref<appkit::MenuItem> root;
    {
        objc::AutoreleasePool inner;
        item = make_item("Glass", objc::sel().chooseSound_, target.get());
        root = make_submenu_root("Sound", submenu.get());
    }
    // An item that is in no menu has only our reference, unlike the 2 counted for items in a built
    // menu. The submenu has 2, ours and its root item's.
    EXPECT_EQ(sim::retain_count(item.get().ptr), 1);
    EXPECT_EQ(sim::retain_count(root.get().ptr), 1);
    EXPECT_EQ(sim::retain_count(submenu.get().ptr), 2);
    EXPECT_EQ(item->title().utf8(), "Glass");
    EXPECT_EQ(root->title().utf8(), "Sound");
    EXPECT_EQ(item->state(), 0);
    EXPECT_EQ(root->state(), 0);
}

struct StopCase {
    const char* name;
    const char* world;
    const char* message;
};

class StatusMenuDeathTest : public StatusMenuTest,
                            public ::testing::WithParamInterface<StopCase> {};

TEST_P(StatusMenuDeathTest, StopsWithItsMessage) {
    world(GetParam().world);
    // The statement runs in a child process, so its exit does not end the test run. Eq compares
    // the child's whole standard error, so any extra line fails as well as a changed message.
    EXPECT_EXIT(make_status_item(), ExitedWithCode(1),
                ::testing::Eq(std::string(GetParam().message) + "\n"));
}

// The last argument turns each case's name into the test's suffix, so the names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    StatusMenu, StatusMenuDeathTest,
    ::testing::Values(
        StopCase{"NoSymbols", "no-symbols", "SF Symbol not found \u2014 needs macOS 11+"},
        StopCase{"NoButton", "no-button", "status item has no button"},
        // The button is looked at before the symbols are made.
        StopCase{"NoButtonNoSymbols", "no-button\nno-symbols", "status item has no button"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornik
