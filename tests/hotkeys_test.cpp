/*
 * Pins the hotkey table from the outside. Lookups by id and by label must lead back to the same
 * row, chosen rows are held to literal keycodes and masks, and a miss differs by direction: an
 * unknown id yields the fn row, an unknown label yields an empty optional.
 */
#include <set>

#include "hotkeys.h"
#include "support.h"

namespace vornik {
namespace {

TEST(Hotkeys, EveryIdAndLabelFindsItsOwnRow) {
    std::set<std::string_view> ids, labels;
    for (const Hotkey& row : HOTKEYS) {
        EXPECT_EQ(hotkey_by_id(row.id).label, row.label);
        auto by_label = hotkey_by_label(row.label);
        ASSERT_TRUE(by_label.has_value()) << row.label;
        EXPECT_EQ(by_label->id, row.id);
        ids.insert(row.id);
        labels.insert(row.label);
    }
    // Sets drop duplicates, so a repeated id or label would leave a set smaller than the table.
    EXPECT_EQ(ids.size(), HOTKEYS.size());
    EXPECT_EQ(labels.size(), HOTKEYS.size());
}

TEST(Hotkeys, RowsCarryTheirRecognitionParameters) {
    const Hotkey f14 = hotkey_by_id("f14");
    EXPECT_EQ(f14.label, "F14");
    EXPECT_EQ(f14.kind, HotkeyKind::Key);
    EXPECT_EQ(f14.keycode, 107);
    const auto option = hotkey_by_label("Right Option");
    ASSERT_TRUE(option);
    EXPECT_EQ(option->kind, HotkeyKind::Modifier);
    EXPECT_EQ(option->keycode, 61);
    EXPECT_EQ(option->flag_mask, 0x80000u);
    // Rows taken by index pin the table's order as well as its values.
    EXPECT_EQ(HOTKEYS[1].keycode, 54);
    EXPECT_EQ(HOTKEYS[1].flag_mask, 0x100000u);
    EXPECT_EQ(HOTKEYS[3].keycode, 62);
    EXPECT_EQ(HOTKEYS[3].flag_mask, 0x40000u);
    EXPECT_EQ(HOTKEYS[4].keycode, 105);
    EXPECT_EQ(HOTKEYS[6].keycode, 113);
}

TEST(Hotkeys, UnknownIdsFallBackToFn) {
    // Matching is exact: a change of case or one added space is already a miss.
    for (std::string_view id :
         {"", "F13", "Fn", "FN", " fn", "fn ", "right command", "Fn (globe)"}) {
        const Hotkey row = hotkey_by_id(id);
        EXPECT_EQ(row.id, "fn") << id;
        EXPECT_EQ(row.kind, HotkeyKind::Fn);
    }
}

TEST(Hotkeys, LabelsAreNotIds) {
    for (std::string_view title : {"fn", "right_option", "f13", "Right option", "F13 ", "", "F16"})
        EXPECT_FALSE(hotkey_by_label(title).has_value()) << title;
}

}  // namespace
}  // namespace vornik
