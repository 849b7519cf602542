// Services of the dialog layer for in-process tests: they record what a
// dialog asked and answer as the test says (message boxes OK, file dialogs
// cancelled, menus nothing, unless told), and install themselves for the
// test's lifetime.
#pragma once

#include "ui/dialog.h"
#include "ui/menu.h"
#include "ui/services.h"

#include <deque>
#include <string>
#include <vector>

namespace uitest {

class FakeServices : public ui::Services {
public:
    struct Box {
        std::string text;
        std::string caption;
        unsigned type;
    };

    FakeServices() { old_ = ui::InstallServices(this); }
    ~FakeServices() override { ui::InstallServices(old_); }

    int MessageBox(const std::string& text, const std::string& caption, unsigned type) override {
        boxes.push_back(Box{text, caption, type});
        if (boxAnswers.empty())
            return ui::IDOK;
        int answer = boxAnswers.front();
        boxAnswers.pop_front();
        return answer;
    }
    bool FileDialog(ui::FileDialogRequest* request) override {
        fileRequests.push_back(*request);
        if (fileAnswers.empty())
            return false;
        request->paths = fileAnswers.front();
        fileAnswers.pop_front();
        return !request->paths.empty();
    }
    unsigned TrackPopupMenu(const ui::PopupMenu& menu, ui::Control*) override {
        menus.push_back(menu.Items());
        if (menuAnswers.empty())
            return 0;
        unsigned answer = menuAnswers.front();
        menuAnswers.pop_front();
        return answer;
    }
    int RunModal(ui::Dialog& dialog) override {
        if (!dialog.IsCreated())
            dialog.Create();
        modals.push_back(dialog.GetWindowText());
        if (!dialog.HasEnded())
            dialog.EndDialog(ui::IDOK);
        return dialog.GetResult();
    }
    void Sleep(unsigned milliseconds) override { sleeps.push_back(milliseconds); }

    std::vector<Box> boxes;
    std::deque<int> boxAnswers;
    std::vector<ui::FileDialogRequest> fileRequests;
    std::deque<std::vector<std::string>> fileAnswers;
    std::vector<std::vector<ui::MenuItem>> menus;
    std::deque<unsigned> menuAnswers;
    std::vector<std::string> modals;
    std::vector<unsigned> sleeps;

private:
    ui::Services* old_ = nullptr;
};

// The clipboard as a test leaves it: no text, opening works.
struct ClipboardReset {
    ClipboardReset() { Reset(); }
    ~ClipboardReset() { Reset(); }
    static void Reset() {
        ui::Clipboard::SetOpenFails(false);
        ui::Clipboard::Close();
        ui::Clipboard::Empty();
    }
};

} // namespace uitest
