// What the key tool's in-process tests share beyond the layer's fake
// services: the user's keys by name, and what menus and boxes showed.
#pragma once

#include "ResvmanToolDlg.h"
#include "ui_fake_services.h"

#include <ui/dialog.h>
#include <ui/menu.h>
#include <ui/services.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace resvman::testing {

// A key by its name ("Backspace", "Ctrl+X") or, for one character, the key
// that types it.
inline ui::KeyStroke Key(const std::string& name) {
    if (name.size() == 1)
        return ui::KeyForChar(name[0]);
    ui::KeyStroke key;
    EXPECT_TRUE(ui::KeyByName(name.c_str(), &key)) << name;
    return key;
}

// The ids of a popup menu's grayed items.
inline std::vector<unsigned> Grayed(const std::vector<ui::MenuItem>& items) {
    std::vector<unsigned> out;
    for (const ui::MenuItem& item : items) {
        if ((item.flags & ui::MF_SEPARATOR) == 0 && (item.flags & ui::MF_GRAYED) != 0)
            out.push_back(item.id);
    }
    return out;
}

// The texts of the message boxes shown.
inline std::vector<std::string> BoxTexts(const uitest::FakeServices& services) {
    std::vector<std::string> out;
    for (const auto& box : services.boxes)
        out.push_back(box.text);
    return out;
}

} // namespace resvman::testing
