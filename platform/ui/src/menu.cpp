// Popup menus.
#include "ui/menu.h"

#include "ui/control.h"
#include "ui/services.h"

namespace ui {

// Holds a popup menu's items and runs the menu: Track has the front end show it, checks the answer
// with Choosable and passes it to the owner's OnCommand. An id of 0 means that nothing was chosen,
// so an item meant to be chosen needs another id.
void PopupMenu::AppendMenu(unsigned flags, unsigned id, const std::string& text) {
    items_.push_back(MenuItem{flags, (flags & MF_SEPARATOR) != 0 ? 0u : id, text});
}

// Changes each item that has the id. Separators are passed over because they are stored with id 0.
bool PopupMenu::EnableMenuItem(unsigned id, bool enable) {
    bool found = false;
    for (MenuItem& item : items_) {
        if ((item.flags & MF_SEPARATOR) == 0 && item.id == id) {
            item.flags = enable ? (item.flags & ~MF_GRAYED) : (item.flags | MF_GRAYED);
            found = true;
        }
    }
    return found;
}

unsigned PopupMenu::Choosable(unsigned id) const {
    for (const MenuItem& item : items_) {
        if ((item.flags & (MF_SEPARATOR | MF_GRAYED)) == 0 && item.id == id)
            return id;
    }
    return 0;
}

unsigned PopupMenu::Track(Control* owner) const {
    // A front end answers only enabled items; checked again so that no
    // grayed command ever reaches the owner.
    unsigned command = Choosable(GetServices().TrackPopupMenu(*this, owner));
    // Without an owner the caller has to act on the returned id itself.
    if (command != 0 && owner != nullptr)
        owner->OnCommand(command, 0);
    return command;
}

std::string MenuLabel(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // "Cu&t" becomes "Cut"; a '&' at the very end is kept.
        if (text[i] == '&' && i + 1 < text.size())
            ++i; // "&&" stands for one '&'
        out += text[i];
    }
    return out;
}

} // namespace ui
