// Popup menus: the context menus of controls and the dialog's system menu.
#pragma once

#include "ui/messages.h"

#include <string>
#include <vector>

namespace ui {

class Control;

struct MenuItem {
    unsigned flags = MF_STRING; // MF_GRAYED, MF_SEPARATOR
    unsigned id = 0;
    std::string text; // with '&' before the access key
};

class PopupMenu {
public:
    void AppendMenu(unsigned flags, unsigned id = 0, const std::string& text = {});
    bool EnableMenuItem(unsigned id, bool enable); // false when no item has that id
    void RemoveAll() { items_.clear(); }
    const std::vector<MenuItem>& Items() const { return items_; }
    // The command of an enabled item with that id, else 0.
    unsigned Choosable(unsigned id) const;

    // Lets the user choose.  Answers the command chosen, or 0.  With an
    // owner, a chosen command also goes to the owner's OnCommand.
    unsigned Track(Control* owner = nullptr) const;

private:
    std::vector<MenuItem> items_;
};

// The menu text without its '&' marks ("Con&vert" -> "Convert").
std::string MenuLabel(const std::string& text);

} // namespace ui
