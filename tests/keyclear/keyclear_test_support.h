// What the key tool's in-process tests share: services that record what the
// dialog asks of the user and answer as told, and the user's keys by name.
#pragma once

#include "ResvmanToolDlg.h"

#include <ui/dialog.h>
#include <ui/menu.h>
#include <ui/services.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace resvman::testing {

class RecordingServices : public ui::Services {
public:
    int MessageBox(const std::string& text, const std::string&, unsigned) override {
        boxes.push_back(text);
        return ui::IDOK;
    }
    bool FileDialog(ui::FileDialogRequest*) override { return false; }
    unsigned TrackPopupMenu(const ui::PopupMenu& menu, ui::Control*) override {
        menus.push_back(menu.Items());
        return menuAnswer;
    }
    int RunModal(ui::Dialog& dialog) override {
        if (!dialog.IsCreated())
            dialog.Create();
        modal.push_back(dialog.GetWindowText());
        dialog.EndDialog(ui::IDOK);
        return ui::IDOK;
    }
    void Sleep(unsigned milliseconds) override { slept.push_back(milliseconds); }

    std::vector<std::string> boxes;
    std::vector<std::vector<ui::MenuItem>> menus;
    unsigned menuAnswer = 0;
    std::vector<std::string> modal;
    std::vector<unsigned> slept;
};

// Installs the services and a clean clipboard for one test.
class WithServices {
public:
    WithServices() {
        previous_ = ui::InstallServices(&services);
        ui::Clipboard::SetOpenFails(false);
        ui::Clipboard::Empty();
    }
    ~WithServices() {
        ui::Clipboard::SetOpenFails(false);
        ui::Clipboard::Empty();
        ui::InstallServices(previous_);
    }
    WithServices(const WithServices&) = delete;
    WithServices& operator=(const WithServices&) = delete;

    RecordingServices services;

private:
    ui::Services* previous_ = nullptr;
};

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

} // namespace resvman::testing
