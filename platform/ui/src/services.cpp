// The installed services, the message box and sleep conveniences, the file
// dialog object and the process clipboard.
#include "ui/services.h"

#include "ui/app.h"
#include "ui/dialog.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace ui {

// Routes message boxes, sleeps and file choosers through GetServices, which picks the installed
// front end or a built-in fallback at the time of the call, so a front end can be swapped while
// the program runs. FileDialog gathers its settings in one request that the front end fills with
// paths. The clipboard takes no part in that routing: its functions share one state in memory and
// take its lock for the length of a single call.
Services::~Services() = default;

namespace {

// What a program gets before a front end is installed: boxes go to standard
// error and answer OK, choosers answer nothing, dialogs close at once.
class Unattended : public Services {
public:
    int MessageBox(const std::string& text, const std::string& caption, unsigned) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        return IDOK;
    }
    bool FileDialog(FileDialogRequest*) override { return false; }
    unsigned TrackPopupMenu(const PopupMenu&, Control*) override { return 0; }
    int RunModal(Dialog& dialog) override {
        if (!dialog.IsCreated())
            dialog.Create();
        // Creating a dialog may already have ended it; the check keeps that result from being
        // overwritten with IDCANCEL.
        if (!dialog.HasEnded())
            dialog.EndDialog(IDCANCEL);
        return dialog.GetResult();
    }
    void Sleep(unsigned milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

Unattended unattended;
// Not owned here: nothing in this code deletes it, and null selects the fallback.
Services* installed = nullptr;

} // namespace

// Returns the previous pointer, null if there was none, so a caller can put it back later; passing
// null brings back the fallback.
Services* InstallServices(Services* services) {
    Services* old = installed;
    installed = services;
    return old;
}

Services& GetServices() {
    return installed != nullptr ? *installed : unattended;
}

int MessageBox(const std::string& text, const std::string& caption, unsigned type) {
    std::string title = caption;
    if (title.empty() && App::Current() != nullptr)
        title = App::Current()->GetName();
    return GetServices().MessageBox(text, title, type);
}

void Sleep(unsigned milliseconds) {
    GetServices().Sleep(milliseconds);
}

FileDialog::FileDialog(bool open, const std::string& defaultExtension, const std::string& initialName,
                       bool multiSelect, const std::string& filter) {
    request_.open = open;
    request_.defaultExtension = defaultExtension;
    request_.initialName = initialName;
    request_.multiSelect = multiSelect;
    request_.filter = filter;
}

int FileDialog::DoModal() {
    request_.paths.clear();
    // A front end that reports success but gives no path counts as cancelled, so IDOK means at
    // least one path.
    if (!GetServices().FileDialog(&request_) || request_.paths.empty()) {
        request_.paths.clear();
        return IDCANCEL;
    }
    // Can only shrink the list, which is not empty here: three paths become the first one.
    if (!request_.multiSelect)
        request_.paths.resize(1);
    return IDOK;
}

// ---- Clipboard: one text for the process, guarded by one lock.

namespace {

struct ClipboardState {
    std::mutex lock;
    std::optional<std::string> text;
    bool open = false;
    bool openFails = false;
};

ClipboardState& Board() {
    static ClipboardState state;
    return state;
}

} // namespace

// Does not wait: a second Open before Close returns false, even from the same caller.
bool Clipboard::Open() {
    ClipboardState& b = Board();
    std::lock_guard<std::mutex> hold(b.lock);
    if (b.openFails || b.open)
        return false;
    b.open = true;
    return true;
}

void Clipboard::Close() {
    ClipboardState& b = Board();
    std::lock_guard<std::mutex> hold(b.lock);
    b.open = false;
}

// An empty string that was set still counts as text; GetText alone cannot tell it from an emptied
// clipboard.
bool Clipboard::HasText() {
    ClipboardState& b = Board();
    std::lock_guard<std::mutex> hold(b.lock);
    return b.text.has_value();
}

std::string Clipboard::GetText() {
    ClipboardState& b = Board();
    std::lock_guard<std::mutex> hold(b.lock);
    return b.text.value_or(std::string());
}

void Clipboard::SetText(const std::string& text) {
    ClipboardState& b = Board();
    std::lock_guard<std::mutex> hold(b.lock);
    b.text = text;
}

void Clipboard::Empty() {
    ClipboardState& b = Board();
    std::lock_guard<std::mutex> hold(b.lock);
    b.text.reset();
}

// Affects later Open calls only; a clipboard already open stays open until Close.
void Clipboard::SetOpenFails(bool fails) {
    ClipboardState& b = Board();
    std::lock_guard<std::mutex> hold(b.lock);
    b.openFails = fails;
}

} // namespace ui
