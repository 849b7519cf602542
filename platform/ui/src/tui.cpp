// The terminal front end: draws dialogs from their layout tables with
// ncurses and turns keys into what the user did.  Tab and Shift-Tab move the
// focus, Enter and Space work buttons, check boxes and combo boxes, arrows
// and paging move in lists and edits, Enter on a list item is a double
// click, Space marks items of a multiple-selection list, F2 (or Shift-F10)
// opens the focused control's menu and F10 the system menu; Left and Right
// scroll a list box sideways when its lines are wider than it.  Only keys
// typed into an edit reach the dialog, by its key road; no key but Ctrl+C
// ends a dialog by itself.  Message boxes, combo lists, menus and the file
// picker are popups on top; Escape closes them.
//
// Ctrl+C, and the end of the terminal's input (a terminal closed, a session
// dropped, input from a pipe or a file that ends), close every popup as
// Escape and every dialog as Cancel, so that the program comes to its end.
#include "ui/dialog.h"
#include "ui/file_filter.h"
#include "ui/front_end.h"
#include "ui/menu.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Last, and without its function-like macros (clear, erase, move, ...) so
// that they do not meet the standard library's members of those names.
#define NCURSES_NOMACROS
#include <ncurses.h>

namespace ui {

namespace {

constexpr int kEnter = 10;
constexpr int kReturn = 13;
constexpr int kEscape = 27;
constexpr int kCtrlC = 3;
constexpr int kShiftF10 = KEY_F(22);
// What ReadKey answers once the input is over (Ctrl+C or its end).
constexpr int kInputOver = -2;

bool IsEnter(int ch) {
    return ch == kEnter || ch == kReturn || ch == KEY_ENTER;
}

// Lines of a text, split at "\r\n" or "\n".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (text[i] == '\n')
            out.emplace_back();
        else
            out.back() += text[i];
    }
    return out;
}

// Words wrapped to width.
std::vector<std::string> Wrap(const std::string& text, int width) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(text)) {
        std::string rest = line;
        while (static_cast<int>(rest.size()) > width) {
            size_t cut = rest.rfind(' ', static_cast<size_t>(width));
            if (cut == std::string::npos || cut == 0)
                cut = static_cast<size_t>(width);
            out.push_back(rest.substr(0, cut));
            rest = rest.substr(cut + (rest[cut] == ' ' ? 1 : 0));
        }
        out.push_back(rest);
    }
    return out;
}

// Writes s at (y, x), at most width cells, padded with blanks to width.  A
// row is one line: line ends in it are not drawn (a list item ending in line
// feeds shows its text), other bytes that are not printable show as '?'.
void Put(int y, int x, const std::string& s, int width, attr_t attr = A_NORMAL) {
    if (width <= 0 || y < 0 || y >= LINES || x >= COLS)
        return;
    std::string shown;
    for (char c : s) {
        if (c == '\n' || c == '\r')
            continue;
        if (static_cast<int>(shown.size()) == width)
            break;
        shown += static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E ? '?' : c;
    }
    shown.resize(static_cast<size_t>(width), ' ');
    attron(attr);
    mvaddnstr(y, x, shown.c_str(), std::min(width, COLS - x));
    attroff(attr);
}

void Frame(int y, int x, int h, int w, const std::string& title = {}, attr_t attr = A_NORMAL) {
    if (h < 2 || w < 2)
        return;
    attron(attr);
    mvaddch(y, x, ACS_ULCORNER);
    mvhline(y, x + 1, ACS_HLINE, w - 2);
    mvaddch(y, x + w - 1, ACS_URCORNER);
    mvvline(y + 1, x, ACS_VLINE, h - 2);
    mvvline(y + 1, x + w - 1, ACS_VLINE, h - 2);
    mvaddch(y + h - 1, x, ACS_LLCORNER);
    mvhline(y + h - 1, x + 1, ACS_HLINE, w - 2);
    mvaddch(y + h - 1, x + w - 1, ACS_LRCORNER);
    attroff(attr);
    if (!title.empty() && w > 4) {
        std::string t = " " + MenuLabel(title) + " ";
        Put(y, x + 2, t, std::min(static_cast<int>(t.size()), w - 4), attr);
    }
}

void Fill(int y, int x, int h, int w) {
    for (int r = 0; r < h; ++r)
        Put(y + r, x, "", w);
}

// Keeps index visible in a window of page rows starting at *top.
void Scroll(int* top, int index, int page) {
    if (page < 1)
        page = 1;
    if (index < *top)
        *top = std::max(0, index);
    else if (index >= *top + page)
        *top = index - page + 1;
}

// What a list box showed when it was last drawn.
struct ListSeen {
    bool drawn = false;
    unsigned version = 0; // its content version then
    int count = 0;
    bool endInView = false; // its newest line was in view
};

// What the terminal keeps of a control it draws; it lives and ends with the
// control.
struct TuiView : ViewState {
    int cursor = 0; // a list box's keyboard item
    int top = 0;    // an edit's or a tree's first line shown
    int left = 0;   // a list box's first column shown
    ListSeen seen;  // a list box
};

TuiView& ViewOf(const Control& control) {
    return control.View<TuiView>();
}

class TuiFrontEnd : public Services {
public:
    ~TuiFrontEnd() override {
        if (depth_ > 0)
            endwin();
    }

    int RunModal(Dialog& dialog) override {
        Begin();
        if (!dialog.IsCreated())
            dialog.Create();
        stack_.push_back(&dialog);
        while (!dialog.HasEnded()) {
            if (inputOver_) {
                dialog.CloseAsCancel();
                break;
            }
            bool fits = Redraw();
            refresh();
            int ch = ReadKey();
            if (ch == kInputOver || ch == KEY_RESIZE || !fits)
                continue;
            Handle(dialog, ch);
        }
        stack_.pop_back();
        End();
        return dialog.GetResult();
    }

    int MessageBox(const std::string& text, const std::string& caption, unsigned type) override {
        Begin();
        std::vector<std::pair<std::string, int>> buttons;
        switch (type & 0x0F) {
        case MB_OKCANCEL:
            buttons = {{"OK", IDOK}, {"Cancel", IDCANCEL}};
            break;
        case MB_YESNOCANCEL:
            buttons = {{"Yes", IDYES}, {"No", IDNO}, {"Cancel", IDCANCEL}};
            break;
        case MB_YESNO:
            buttons = {{"Yes", IDYES}, {"No", IDNO}};
            break;
        default:
            buttons = {{"OK", IDOK}};
        }
        int escape = 0; // what Escape answers; none for a yes/no box
        for (auto& b : buttons) {
            if (b.second == IDCANCEL || (buttons.size() == 1))
                escape = b.second;
        }
        int chosen = 0;
        int answer = 0;
        while (answer == 0) {
            if (inputOver_) {
                // As Escape; a box that Escape does not answer says No.
                answer = escape != 0 ? escape : buttons.back().second;
                break;
            }
            Redraw();
            int width = std::min(std::max(30, COLS - 8), 64);
            std::vector<std::string> lines = Wrap(text, width - 4);
            int h = static_cast<int>(lines.size()) + 4;
            int y = std::max(0, (LINES - h) / 2), x = std::max(0, (COLS - width) / 2);
            Fill(y, x, h, width);
            Frame(y, x, h, width, caption);
            for (size_t i = 0; i < lines.size(); ++i)
                Put(y + 1 + static_cast<int>(i), x + 2, lines[i], width - 4);
            int bx = x + 2;
            for (size_t i = 0; i < buttons.size(); ++i) {
                std::string label = "[ " + buttons[i].first + " ]";
                Put(y + h - 2, bx, label, static_cast<int>(label.size()),
                    static_cast<int>(i) == chosen ? A_REVERSE : A_NORMAL);
                bx += static_cast<int>(label.size()) + 2;
            }
            refresh();
            int ch = ReadKey();
            int n = static_cast<int>(buttons.size());
            if (ch == KEY_LEFT || ch == KEY_BTAB)
                chosen = (chosen + n - 1) % n;
            else if (ch == KEY_RIGHT || ch == '\t')
                chosen = (chosen + 1) % n;
            else if (IsEnter(ch) || ch == ' ')
                answer = buttons[static_cast<size_t>(chosen)].second;
            else if (ch == kEscape && escape != 0)
                answer = escape;
        }
        End();
        return answer;
    }

    unsigned TrackPopupMenu(const PopupMenu& menu, Control*) override {
        std::vector<std::string> texts;
        std::vector<bool> enabled;
        for (const MenuItem& item : menu.Items()) {
            bool separator = (item.flags & MF_SEPARATOR) != 0;
            texts.push_back(separator ? std::string() : item.text);
            enabled.push_back(!separator && (item.flags & MF_GRAYED) == 0);
        }
        Begin();
        int index = PopupList("", texts, enabled, -1, true);
        End();
        return index < 0 ? 0 : menu.Items()[static_cast<size_t>(index)].id;
    }

    bool FileDialog(FileDialogRequest* request) override {
        Begin();
        bool ok = FilePicker(request);
        End();
        return ok;
    }

    void Sleep(unsigned milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

private:
    void Begin() {
        if (depth_++ > 0)
            return;
        std::setlocale(LC_ALL, "");
        initscr();
        raw(); // Ctrl+V and Ctrl+Z are the edits' keys here; Ctrl+C is read as a key
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        set_escdelay(25);
        curs_set(0);
    }

    void End() {
        if (--depth_ == 0)
            endwin();
    }

    // The next key, or kInputOver once the user's input is over: Ctrl+C,
    // or a read that failed or found the input's end.  A blocking read
    // answers ERR only so; a signal that broke into it is read past.  Over
    // stays over: every loop of a popup or a dialog then ends.
    int ReadKey() {
        while (!inputOver_) {
            errno = 0;
            int ch = getch();
            if (ch == ERR && errno == EINTR)
                continue;
            if (ch != ERR && ch != kCtrlC)
                return ch;
            inputOver_ = true;
        }
        return kInputOver;
    }

    // ---- Drawing

    struct Origin {
        int y = 0, x = 0;
    };

    Origin OriginOf(size_t level) const {
        const DialogTemplate& t = stack_[level]->GetTemplate();
        if (level == 0)
            return {0, 0};
        return {std::max(0, (LINES - t.height) / 2), std::max(0, (COLS - t.width) / 2)};
    }

    // Draws every dialog of the stack; false when the terminal is too small
    // for the topmost.
    bool Redraw() {
        erase();
        curs_set(0);
        cursorY_ = cursorX_ = -1;
        if (stack_.empty())
            return true;
        const DialogTemplate& main = stack_.front()->GetTemplate();
        if (LINES < main.height || COLS < main.width) {
            std::string line = "Terminal too small: this dialog needs " + std::to_string(main.width) + "x" +
                               std::to_string(main.height) + ", the terminal is " + std::to_string(COLS) +
                               "x" + std::to_string(LINES) + ".";
            Put(0, 0, line, COLS);
            return false;
        }
        for (size_t level = 0; level < stack_.size(); ++level)
            DrawDialog(*stack_[level], OriginOf(level), level == 0);
        if (cursorY_ >= 0) {
            move(cursorY_, cursorX_);
            curs_set(1);
        }
        return true;
    }

    void DrawDialog(Dialog& dialog, Origin o, bool main) {
        const DialogTemplate& t = dialog.GetTemplate();
        if (main) {
            Put(o.y, o.x, " " + dialog.GetWindowText(), t.width - 12, A_REVERSE);
            Put(o.y, o.x + t.width - 12, "  F10: menu ", 12, A_REVERSE);
        } else {
            Fill(o.y, o.x, t.height, t.width);
            Frame(o.y, o.x, t.height, t.width, dialog.GetWindowText());
        }
        for (Control* c : dialog.Controls()) {
            if (c->IsWindowVisible())
                DrawControl(dialog, *c, o);
        }
        DrawToolTip(dialog, o);
    }

    // The tip of the focused list view's focused row, on the dialog's
    // bottom line: the pointer of a terminal is the keyboard's row.  Asked
    // after drawing, which has scrolled that row into view.
    void DrawToolTip(Dialog& dialog, Origin o) {
        Control* c = dialog.GetFocus();
        if (c == nullptr || c->Kind() != ControlKind::ListView || !c->IsWindowVisible())
            return;
        ListView& view = static_cast<ListView&>(*c);
        if (view.GetItemCount() == 0)
            return;
        // Rows 0 and 1 are the frame and the heading line; the text starts
        // inside the frame.
        Point point{1, 2 + Cursor(view) - view.GetTopIndex()};
        std::string tip = dialog.GetToolTipAt(view, point);
        if (tip.empty())
            return;
        const DialogTemplate& t = dialog.GetTemplate();
        Put(o.y + t.height - 1, o.x, tip, t.width, A_BOLD);
    }

    void DrawControl(Dialog& dialog, Control& c, Origin o) {
        const Layout& l = c.GetLayout();
        int y = o.y + l.row, x = o.x + l.column;
        bool focus = dialog.GetFocus() == &c && stack_.back() == &dialog;
        attr_t dim = c.IsWindowEnabled() ? A_NORMAL : A_DIM;
        bool boxed = l.height >= 3;
        // Inner area of boxed controls.
        int iy = boxed ? y + 1 : y, ix = boxed ? x + 1 : x;
        int ih = boxed ? l.height - 2 : l.height, iw = boxed ? l.width - 2 : l.width;
        switch (c.Kind()) {
        case ControlKind::Static: {
            std::vector<std::string> lines = Wrap(c.GetWindowText(), std::max(1, l.width));
            for (int r = 0; r < l.height && r < static_cast<int>(lines.size()); ++r)
                Put(y + r, x, lines[static_cast<size_t>(r)], l.width, dim);
            break;
        }
        case ControlKind::GroupBox:
            Frame(y, x, l.height, l.width, c.GetWindowText(), dim);
            break;
        case ControlKind::Button:
            Put(y, x, "[ " + MenuLabel(c.GetWindowText()) + " ]", l.width,
                dim | (focus ? A_REVERSE : A_NORMAL));
            break;
        case ControlKind::CheckBox:
            Put(y, x,
                std::string(static_cast<CheckBox&>(c).GetCheck() ? "[x] " : "[ ] ") +
                    MenuLabel(c.GetWindowText()),
                l.width, dim | (focus ? A_REVERSE : A_NORMAL));
            break;
        case ControlKind::Edit:
            if (boxed)
                Frame(y, x, l.height, l.width, {}, dim);
            DrawEdit(static_cast<Edit&>(c), iy, ix, ih, iw, focus, dim | (boxed ? A_NORMAL : A_UNDERLINE));
            break;
        case ControlKind::ComboBox: {
            if (boxed)
                Frame(y, x, l.height, l.width, {}, dim);
            std::string text = c.GetWindowText();
            Put(iy, ix, text, iw - 2, dim | (focus ? A_REVERSE : A_UNDERLINE));
            Put(iy, ix + iw - 2, "[v", 2, dim | (focus ? A_REVERSE : A_NORMAL));
            break;
        }
        case ControlKind::ListBox: {
            ListBox& list = static_cast<ListBox&>(c);
            Frame(y, x, l.height, l.width, {}, dim | (focus ? A_BOLD : A_NORMAL));
            TuiView& view = ViewOf(c);
            int& cur = view.cursor;
            cur = std::clamp(cur, 0, std::max(0, list.GetCount() - 1));
            if (!list.IsMultiSelect() && list.GetCurSel() >= 0)
                cur = list.GetCurSel();
            // A list whose newest line was in view when it was last drawn
            // keeps it in view while lines are appended to it (a log being
            // written), as a list scrolled to its end does.  A list filled
            // anew, or filled before it was first drawn, starts at its top.
            ListSeen& seen = view.seen;
            if (seen.drawn && seen.version == list.GetContentVersion() && list.GetCount() > seen.count &&
                seen.endInView && !focus)
                list.SetTopIndex(list.GetCount() - ih);
            // The list's own top line, which a program may set to show its
            // latest lines; moved only to keep the keyboard's item in view.
            int top = list.GetTopIndex();
            if (focus) {
                Scroll(&top, cur, ih);
                list.SetTopIndex(top);
            }
            seen = ListSeen{true, list.GetContentVersion(), list.GetCount(), top + ih >= list.GetCount()};
            // Lines wider than the list scroll sideways (Left, Right); the
            // frame's bottom line shows on which side more is hidden.
            int textWidth = list.IsMultiSelect() ? iw - 4 : iw;
            int widest = 0;
            for (const ListItem& item : list.Items())
                widest = std::max(widest, static_cast<int>(item.text.size()));
            int& left = view.left;
            left = std::clamp(left, 0, std::max(0, widest - textWidth));
            for (int r = 0; r < ih && top + r < list.GetCount(); ++r) {
                int i = top + r;
                std::string text = list.GetText(i);
                text = text.substr(std::min(text.size(), static_cast<size_t>(left)));
                attr_t a = dim;
                if (list.IsMultiSelect()) {
                    text = std::string(list.GetSel(i) ? "[x] " : "[ ] ") + text;
                    if (focus && i == cur)
                        a |= A_REVERSE;
                } else if (list.GetSel(i)) {
                    a |= focus ? A_REVERSE : A_BOLD;
                }
                Put(iy + r, ix, text, iw, a);
            }
            if (boxed && left > 0)
                Put(y + l.height - 1, x + 1, "<", 1, dim);
            if (boxed && widest - left > textWidth)
                Put(y + l.height - 1, x + l.width - 2, ">", 1, dim);
            break;
        }
        case ControlKind::ListView: {
            ListView& view = static_cast<ListView&>(c);
            Frame(y, x, l.height, l.width, {}, dim | (focus ? A_BOLD : A_NORMAL));
            int cx = ix;
            for (const ListColumn& col : view.Columns()) {
                Put(iy, cx, col.heading, std::min(col.width, ix + iw - cx), dim | A_UNDERLINE);
                cx += col.width;
                if (cx >= ix + iw)
                    break;
            }
            int cur = Cursor(view);
            if (focus)
                view.EnsureVisible(cur);
            for (int r = 0; r < ih - 1 && view.GetTopIndex() + r < view.GetItemCount(); ++r) {
                int i = view.GetTopIndex() + r;
                attr_t a = dim;
                if (view.GetItemState(i, LVIS_SELECTED) != 0)
                    a |= focus ? A_REVERSE : A_BOLD;
                else if (focus && i == cur && view.IsMultiSelect())
                    a |= A_UNDERLINE;
                Put(iy + 1 + r, ix, "", iw, a);
                cx = ix;
                for (int k = 0; k < view.GetColumnCount() && cx < ix + iw; ++k) {
                    int w = std::min(view.Columns()[static_cast<size_t>(k)].width, ix + iw - cx);
                    Put(iy + 1 + r, cx, view.GetItemText(i, k), w - (w > 1 ? 1 : 0), a);
                    cx += view.Columns()[static_cast<size_t>(k)].width;
                }
            }
            break;
        }
        case ControlKind::TreeView: {
            TreeView& tree = static_cast<TreeView&>(c);
            Frame(y, x, l.height, l.width, {}, dim | (focus ? A_BOLD : A_NORMAL));
            std::vector<TreeView::Shown> shown = tree.ItemsInOrder();
            int cur = 0;
            for (size_t i = 0; i < shown.size(); ++i) {
                if (shown[i].item == tree.GetSelectedItem())
                    cur = static_cast<int>(i);
            }
            int& top = ViewOf(c).top;
            Scroll(&top, cur, ih);
            for (int r = 0; r < ih && top + r < static_cast<int>(shown.size()); ++r) {
                const TreeView::Shown& s = shown[static_cast<size_t>(top + r)];
                attr_t a = dim | (s.item == tree.GetSelectedItem() ? (focus ? A_REVERSE : A_BOLD) : A_NORMAL);
                Put(iy + r, ix, std::string(static_cast<size_t>(s.level) * 2, ' ') + tree.GetItemText(s.item),
                    iw, a);
            }
            break;
        }
        }
    }

    void DrawEdit(Edit& edit, int y, int x, int h, int w, bool focus, attr_t attr) {
        std::string text = edit.GetWindowText();
        int start = 0, end = 0;
        edit.GetSel(&start, &end);
        // Positions as (line, column).
        std::vector<std::string> lines = edit.IsMultiLine() ? Lines(text) : std::vector<std::string>{text};
        auto where = [&](int pos) {
            int line = 0, col = 0;
            for (int i = 0; i < pos && i < static_cast<int>(text.size()); ++i) {
                if (edit.IsMultiLine() && text[static_cast<size_t>(i)] == '\n') {
                    ++line;
                    col = 0;
                } else if (!(edit.IsMultiLine() && text[static_cast<size_t>(i)] == '\r')) {
                    ++col;
                }
            }
            return std::pair<int, int>(line, col);
        };
        auto [caretLine, caretCol] = where(end);
        auto [selLine0, selCol0] = where(start);
        int& top = ViewOf(edit).top;
        Scroll(&top, caretLine, h);
        int left = std::max(0, caretCol - w + 1);
        for (int r = 0; r < h; ++r) {
            int line = top + r;
            std::string s =
                line < static_cast<int>(lines.size()) ? lines[static_cast<size_t>(line)] : std::string();
            s = left < static_cast<int>(s.size()) ? s.substr(static_cast<size_t>(left)) : std::string();
            Put(y + r, x, s, w, attr);
            // The selection, reversed.
            for (int col = 0; col < w; ++col) {
                int c = col + left;
                bool after = line > selLine0 || (line == selLine0 && c >= selCol0);
                bool before = line < caretLine || (line == caretLine && c < caretCol);
                if (start != end && after && before && col < static_cast<int>(s.size()))
                    mvchgat(y + r, x + col, 1, attr | A_REVERSE, 0, nullptr);
            }
        }
        if (focus) {
            cursorY_ = y + caretLine - top;
            cursorX_ = x + caretCol - left;
        }
    }

    // ---- Keys

    // The list view's keyboard position: the focused item, else the mark.
    static int Cursor(const ListView& view) {
        int focused = view.GetNextItem(-1, LVNI_FOCUSED);
        if (focused >= 0)
            return focused;
        return std::max(0, std::min(view.GetSelectionMark(), view.GetItemCount() - 1));
    }

    static int Move(int ch, int cur, int count, int page) {
        switch (ch) {
        case KEY_UP:
            return std::max(0, cur - 1);
        case KEY_DOWN:
            return std::min(count - 1, cur + 1);
        case KEY_PPAGE:
            return std::max(0, cur - page);
        case KEY_NPAGE:
            return std::min(count - 1, cur + page);
        case KEY_HOME:
            return 0;
        case KEY_END:
            return count - 1;
        default:
            return -1;
        }
    }

    void MoveFocus(Dialog& dialog, int step) {
        const std::vector<Control*>& all = dialog.Controls();
        std::vector<Control*> ring;
        for (Control* c : all) {
            if (c->Kind() != ControlKind::Static && c->Kind() != ControlKind::GroupBox &&
                c->IsWindowEnabled() && c->IsWindowVisible() && (c->GetStyle() & style::NoTabStop) == 0)
                ring.push_back(c);
        }
        if (ring.empty())
            return;
        auto at = std::find(ring.begin(), ring.end(), dialog.GetFocus());
        int n = static_cast<int>(ring.size());
        int i = at == ring.end() ? (step > 0 ? -1 : 0) : static_cast<int>(at - ring.begin());
        dialog.GotoDlgCtrl(ring[static_cast<size_t>((i + step + n) % n)]);
    }

    static bool EditKey(int ch, KeyStroke* key) {
        const char* name = nullptr;
        switch (ch) {
        case KEY_BACKSPACE:
        case 127:
        case 8:
            name = "Backspace";
            break;
        case KEY_DC:
            name = "Delete";
            break;
        case KEY_LEFT:
            name = "Left";
            break;
        case KEY_RIGHT:
            name = "Right";
            break;
        case KEY_UP:
            name = "Up";
            break;
        case KEY_DOWN:
            name = "Down";
            break;
        case KEY_HOME:
            name = "Home";
            break;
        case KEY_END:
            name = "End";
            break;
        case KEY_PPAGE:
            name = "PageUp";
            break;
        case KEY_NPAGE:
            name = "PageDown";
            break;
        case kEscape:
            name = "Escape";
            break;
        case 1:
            name = "Ctrl+A";
            break;
        case 22:
            name = "Ctrl+V";
            break;
        case 24:
            name = "Ctrl+X";
            break;
        case 26:
            name = "Ctrl+Z";
            break;
        default:
            if (IsEnter(ch)) {
                name = "Enter";
                break;
            }
            if (ch >= 0x20 && ch < 0x7F) {
                *key = KeyForChar(static_cast<char>(ch));
                return true;
            }
            return false;
        }
        return KeyByName(name, key);
    }

    void Handle(Dialog& dialog, int ch) {
        if (ch == '\t') {
            MoveFocus(dialog, 1);
            return;
        }
        if (ch == KEY_BTAB) {
            MoveFocus(dialog, -1);
            return;
        }
        if (ch == KEY_F(10)) {
            unsigned command = TrackPopupMenu(dialog.GetSystemMenu(), nullptr);
            if (command != 0)
                dialog.OnSysCommand(command);
            return;
        }
        Control* c = dialog.GetFocus();
        if (c == nullptr)
            return;
        int id = c->GetDlgCtrlID();
        if (ch == KEY_F(2) || ch == kShiftF10) {
            dialog.ContextMenu(id);
            return;
        }
        bool press = IsEnter(ch) || ch == ' ';
        switch (c->Kind()) {
        case ControlKind::Button:
        case ControlKind::CheckBox:
            if (press)
                dialog.Click(id);
            break;
        case ControlKind::Edit: {
            KeyStroke key;
            if (EditKey(ch, &key))
                dialog.PressKey(id, key);
            break;
        }
        case ControlKind::ComboBox: {
            ComboBox& combo = static_cast<ComboBox&>(*c);
            if (!press)
                break;
            std::vector<std::string> texts;
            for (int i = 0; i < combo.GetCount(); ++i)
                texts.push_back(combo.GetText(i));
            int chosen =
                PopupList("", texts, std::vector<bool>(texts.size(), true), combo.GetCurSel(), false);
            if (chosen >= 0)
                dialog.Pick(id, {chosen});
            break;
        }
        case ControlKind::ListBox: {
            ListBox& list = static_cast<ListBox&>(*c);
            if (list.GetCount() == 0)
                break;
            if (ch == KEY_LEFT || ch == KEY_RIGHT) {
                // Kept within the widest line when drawn.
                int& left = ViewOf(*c).left;
                left = std::max(0, left + (ch == KEY_RIGHT ? 1 : -1));
                break;
            }
            int& cur = ViewOf(*c).cursor;
            int page = std::max(1, c->GetLayout().height - 2);
            int next = Move(ch, cur, list.GetCount(), page);
            if (next >= 0) {
                cur = next;
                if (!list.IsMultiSelect())
                    dialog.Pick(id, {cur});
            } else if (ch == ' ' && list.IsMultiSelect()) {
                std::vector<int> picks = list.GetSelItems();
                auto at = std::find(picks.begin(), picks.end(), cur);
                if (at != picks.end())
                    picks.erase(at);
                else
                    picks.push_back(cur);
                std::sort(picks.begin(), picks.end());
                dialog.Pick(id, picks);
            } else if (IsEnter(ch)) {
                dialog.DoubleClick(id, cur);
            }
            break;
        }
        case ControlKind::ListView: {
            ListView& view = static_cast<ListView&>(*c);
            if (view.GetItemCount() == 0)
                break;
            int cur = Cursor(view);
            int next = Move(ch, cur, view.GetItemCount(), view.GetCountPerPage());
            if (next >= 0) {
                if (view.IsMultiSelect()) {
                    view.SetItemState(next, LVIS_FOCUSED, LVIS_FOCUSED);
                    view.EnsureVisible(next);
                } else {
                    dialog.Pick(id, {next});
                }
            } else if (ch == ' ' && view.IsMultiSelect()) {
                std::vector<int> picks;
                for (int i = view.GetNextItem(-1, LVNI_SELECTED); i >= 0;
                     i = view.GetNextItem(i, LVNI_SELECTED)) {
                    if (i != cur)
                        picks.push_back(i);
                }
                if (view.GetItemState(cur, LVIS_SELECTED) == 0)
                    picks.push_back(cur);
                dialog.Pick(id, picks);
            } else if (IsEnter(ch)) {
                dialog.DoubleClick(id, cur);
            }
            break;
        }
        case ControlKind::TreeView: {
            TreeView& tree = static_cast<TreeView&>(*c);
            std::vector<TreeView::Shown> shown = tree.ItemsInOrder();
            if (shown.empty())
                break;
            int cur = 0;
            for (size_t i = 0; i < shown.size(); ++i) {
                if (shown[i].item == tree.GetSelectedItem())
                    cur = static_cast<int>(i);
            }
            int next = Move(ch, cur, static_cast<int>(shown.size()), std::max(1, c->GetLayout().height - 2));
            if (next >= 0)
                dialog.Pick(id, {next});
            else if (IsEnter(ch))
                dialog.DoubleClick(id, cur);
            break;
        }
        default:
            break;
        }
    }

    // ---- Popups

    // A list in a box over the dialogs: answers the index chosen, or -1 on
    // Escape.  Empty texts of a menu are separators; disabled items are
    // shown dim and passed by.  A menu takes the letter after '&' too.
    int PopupList(const std::string& title, const std::vector<std::string>& texts,
                  const std::vector<bool>& enabled, int initial, bool menu) {
        int n = static_cast<int>(texts.size());
        int cur = initial;
        auto usable = [&](int i) { return i >= 0 && i < n && enabled[static_cast<size_t>(i)]; };
        if (!usable(cur)) {
            cur = -1;
            for (int i = 0; i < n && cur < 0; ++i)
                cur = usable(i) ? i : -1;
        }
        int top = 0;
        for (;;) {
            if (inputOver_)
                return -1;
            Redraw();
            int width = 10;
            for (const std::string& t : texts)
                width = std::max(width, static_cast<int>(MenuLabel(t).size()) + 4);
            width = std::min(width, std::max(10, COLS - 2));
            int h = std::min(n + 2, std::max(3, LINES - 2));
            int y = std::max(0, (LINES - h) / 2), x = std::max(0, (COLS - width) / 2);
            Fill(y, x, h, width);
            Frame(y, x, h, width, title);
            if (cur >= 0)
                Scroll(&top, cur, h - 2);
            for (int r = 0; r < h - 2 && top + r < n; ++r) {
                int i = top + r;
                if (menu && texts[static_cast<size_t>(i)].empty()) {
                    mvhline(y + 1 + r, x + 1, ACS_HLINE, width - 2);
                    continue;
                }
                attr_t a = !usable(i) ? A_DIM : (i == cur ? A_REVERSE : A_NORMAL);
                Put(y + 1 + r, x + 1,
                    " " + (menu ? MenuLabel(texts[static_cast<size_t>(i)]) : texts[static_cast<size_t>(i)]),
                    width - 2, a);
            }
            refresh();
            int ch = ReadKey();
            if (ch == kEscape || ch == kInputOver)
                return -1;
            if (IsEnter(ch) || (ch == ' ' && !menu)) {
                if (usable(cur))
                    return cur;
                continue;
            }
            int step = ch == KEY_UP ? -1 : ch == KEY_DOWN ? 1 : 0;
            if (ch == KEY_HOME || ch == KEY_PPAGE) {
                for (int i = 0; i < n; ++i) {
                    if (usable(i)) {
                        cur = i;
                        break;
                    }
                }
            } else if (ch == KEY_END || ch == KEY_NPAGE) {
                for (int i = n - 1; i >= 0; --i) {
                    if (usable(i)) {
                        cur = i;
                        break;
                    }
                }
            } else if (step != 0) {
                for (int i = cur + step; i >= 0 && i < n; i += step) {
                    if (usable(i)) {
                        cur = i;
                        break;
                    }
                }
            } else if (menu && ch > 0x20 && ch < 0x7F) {
                for (int i = 0; i < n; ++i) {
                    const std::string& t = texts[static_cast<size_t>(i)];
                    size_t amp = t.find('&');
                    if (usable(i) && amp != std::string::npos && amp + 1 < t.size() &&
                        std::tolower(static_cast<unsigned char>(t[amp + 1])) == std::tolower(ch))
                        return i;
                }
            }
        }
    }

    // The file picker: a path line, the folder's listing filtered by the
    // chosen filter (F4 or Tab takes the next), Space marks files when
    // several may be chosen, Enter opens a folder or accepts.  The name box
    // takes the focus with its initial name selected, as a file dialog's
    // does: what is typed first replaces it, and Backspace or Delete clears
    // it.
    bool FilePicker(FileDialogRequest* request) {
        namespace fs = std::filesystem;
        std::vector<FileFilter> filters = ParseFileFilter(request->filter);
        size_t filter = 0;
        std::error_code ec;
        fs::path folder = fs::current_path(ec);
        std::string typed = request->initialName;
        if (!typed.empty() && fs::path(typed).has_parent_path()) {
            fs::path initial = fs::absolute(fs::path(typed), ec);
            if (fs::is_directory(initial.parent_path(), ec)) {
                folder = initial.parent_path();
                typed = initial.filename().string();
            }
        }
        bool selected = !typed.empty(); // the name box's text is selected
        int cur = 0, top = 0;
        std::set<std::string> marked;
        for (;;) {
            if (inputOver_)
                return false;
            // The listing: "..", folders, then the files the filter takes.
            std::vector<std::pair<std::string, bool>> entries{{"..", true}};
            std::vector<std::pair<std::string, bool>> files;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                std::string name = it->path().filename().string();
                std::error_code dirEc;
                bool dir = it->is_directory(dirEc);
                if (dir)
                    entries.emplace_back(name, true);
                else if (filters.empty() || MatchesFilter(name, filters[filter]))
                    files.emplace_back(name, false);
            }
            ec.clear();
            std::sort(entries.begin() + 1, entries.end());
            std::sort(files.begin(), files.end());
            entries.insert(entries.end(), files.begin(), files.end());
            int n = static_cast<int>(entries.size());
            cur = std::clamp(cur, 0, n - 1);

            Redraw();
            int h = std::max(8, std::min(LINES - 2, 22)), w = std::max(30, std::min(COLS - 2, 76));
            int y = std::max(0, (LINES - h) / 2), x = std::max(0, (COLS - w) / 2);
            Fill(y, x, h, w);
            Frame(y, x, h, w, request->open ? "Open" : "Save As");
            std::string pathLine = "Path: " + (folder / typed).string();
            Put(y + 1, x + 2, pathLine, w - 4);
            // The selected name, reversed where it shows.
            int nameEnd = std::min(static_cast<int>(pathLine.size()), w - 4);
            int nameStart = static_cast<int>(pathLine.size() - typed.size());
            if (selected && nameStart < nameEnd)
                mvchgat(y + 1, x + 2 + nameStart, nameEnd - nameStart, A_REVERSE, 0, nullptr);
            std::string filterName = filters.empty() ? "All files" : filters[filter].name;
            Put(y + 2, x + 2, "Filter: " + filterName + (filters.size() > 1 ? "  (F4: next)" : ""), w - 4);
            int page = h - 6;
            Scroll(&top, cur, page);
            for (int r = 0; r < page && top + r < n; ++r) {
                const auto& [name, dir] = entries[static_cast<size_t>(top + r)];
                std::string mark = marked.count(name) != 0 ? "* " : "  ";
                Put(y + 3 + r, x + 2, mark + name + (dir ? "/" : ""), w - 4,
                    top + r == cur ? A_REVERSE : A_NORMAL);
            }
            Put(y + h - 2, x + 2,
                request->multiSelect ? "Enter: open/accept  Space: mark  Esc: cancel"
                                     : "Enter: open/accept  Esc: cancel",
                w - 4, A_DIM);
            refresh();

            int ch = ReadKey();
            if (ch == kEscape || ch == kInputOver)
                return false;
            if (ch == KEY_F(4) || ch == '\t') {
                if (!filters.empty())
                    filter = (filter + 1) % filters.size();
                continue;
            }
            int next = Move(ch, cur, n, page);
            if (next >= 0) {
                cur = next;
                continue;
            }
            const auto& [name, dir] = entries[static_cast<size_t>(cur)];
            if (ch == ' ' && request->multiSelect && !dir) {
                if (marked.erase(name) == 0)
                    marked.insert(name);
                continue;
            }
            if (ch == KEY_BACKSPACE || ch == 127 || ch == 8 || (ch == KEY_DC && selected)) {
                if (selected)
                    typed.clear();
                else if (!typed.empty())
                    typed.pop_back();
                selected = false;
                continue;
            }
            if (ch >= 0x20 && ch < 0x7F) {
                if (selected)
                    typed.clear();
                selected = false;
                typed += static_cast<char>(ch);
                continue;
            }
            if (!IsEnter(ch))
                continue;
            // A name with a wildcard (an initial "*.cab") is a pattern, not a
            // file: Enter then takes the highlighted entry.
            if (!typed.empty() && typed.find_first_of("*?") == std::string::npos) {
                fs::path p = fs::absolute(folder / typed, ec).lexically_normal();
                if (fs::is_directory(p, ec)) {
                    folder = p;
                    typed.clear();
                    selected = false;
                    cur = top = 0;
                    marked.clear();
                    continue;
                }
                if (!p.has_extension() && !request->defaultExtension.empty())
                    p += "." + request->defaultExtension;
                request->paths = {p.string()};
                return true;
            }
            if (dir) {
                folder = fs::absolute(folder / name, ec).lexically_normal();
                cur = top = 0;
                marked.clear();
                continue;
            }
            request->paths.clear();
            if (marked.empty())
                marked.insert(name);
            for (const std::string& m : marked)
                request->paths.push_back((folder / m).lexically_normal().string());
            return true;
        }
    }

    std::vector<Dialog*> stack_;
    int depth_ = 0;
    int cursorY_ = -1, cursorX_ = -1;
    bool inputOver_ = false; // Ctrl+C or the input's end: see ReadKey
};

} // namespace

std::unique_ptr<Services> MakeTuiFrontEnd() {
    return std::make_unique<TuiFrontEnd>();
}

} // namespace ui
