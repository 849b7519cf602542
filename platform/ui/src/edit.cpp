// The edit control.
#include "ui/edit.h"

#include "ui/menu.h"
#include "ui/services.h"

#include <algorithm>
#include <cctype>

namespace ui {

namespace {

// Keeps an edit control's text, selection and single undo copy, and turns keys, menu commands and
// window messages into changes of them. Positions are byte offsets from 0 to the length of the
// text, start_ is not above end_, and end_ serves as the caret. Typing, deleting, pasting and
// ReplaceSel meet in Change, which saves the undo copy and tells the parent; SetWindowText and
// Undo write the text themselves. Change does not look at readOnly_, so the user's actions must
// check it before they get there.
int Length(const std::string& s) {
    return static_cast<int>(s.size());
}

// Start of the line holding position pos.
int LineStart(const std::string& text, int pos) {
    while (pos > 0 && text[static_cast<size_t>(pos) - 1] != '\n')
        --pos;
    return pos;
}

// End of the line holding pos (before its "\r\n" or "\n").
int LineEnd(const std::string& text, int pos) {
    while (pos < Length(text) && text[static_cast<size_t>(pos)] != '\r' &&
           text[static_cast<size_t>(pos)] != '\n')
        ++pos;
    return pos;
}

} // namespace

// The selection and the undo copy belong to the old text, so both are dropped. The parent is told
// even when the new text equals the old.
void Edit::SetWindowText(const std::string& text) {
    text_ = text;
    start_ = end_ = 0;
    canUndo_ = false;
    NotifyParent(EN_UPDATE);
    NotifyParent(EN_CHANGE);
}

void Edit::GetSel(int* start, int* end) const {
    *start = start_;
    *end = end_;
}

// A negative start drops the selection at end_, a negative end means the end of the text, and
// reversed bounds are put in order. With five characters, (0, -1) gives 0 to 5, (4, 2) gives 2 to
// 4 and (7, 9) gives 5 to 5.
void Edit::SetSel(int start, int end) {
    int len = Length(text_);
    if (start < 0) {
        start_ = end_;
        return;
    }
    if (end < 0 || end > len)
        end = len;
    start = std::min(start, len);
    start_ = std::min(start, end);
    end_ = std::max(start, end);
}

// Needs 0 <= start <= end <= length. The caret lands after the new text: putting "X" over 1 to 3
// of "abcd" gives "aXd" with the caret at 2.
void Edit::Change(int start, int end, const std::string& text, bool canUndo) {
    if (canUndo) {
        // Saved before the replacement, while text and selection still match each other.
        undoText_ = text_;
        undoStart_ = start_;
        undoEnd_ = end_;
        canUndo_ = true;
    }
    text_.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), text);
    start_ = end_ = start + Length(text);
    NotifyParent(EN_UPDATE);
    NotifyParent(EN_CHANGE);
}

void Edit::ReplaceSel(const std::string& text, bool canUndo) {
    // The program's own change: read-only limits the user, not the program.
    Change(start_, end_, text, canUndo);
}

bool Edit::Undo() {
    if (!canUndo_ || readOnly_)
        return false;
    // The undo copy and the text trade places, so that undoing again
    // brings back what the first undo took away.
    std::swap(text_, undoText_);
    // The selection trades places as the text does. After "c" is typed behind "ab", the first undo
    // gives "ab" with the caret at 2, the next one "abc" with the caret at 3.
    int start = start_;
    int end = end_;
    start_ = std::min(undoStart_, Length(text_));
    end_ = std::min(undoEnd_, Length(text_));
    undoStart_ = start;
    undoEnd_ = end;
    NotifyParent(EN_UPDATE);
    NotifyParent(EN_CHANGE);
    return true;
}

// Works on a read-only box too. With nothing selected the clipboard keeps what it has.
void Edit::Copy() {
    if (start_ == end_ || !Clipboard::Open())
        return;
    Clipboard::SetText(text_.substr(static_cast<size_t>(start_), static_cast<size_t>(end_ - start_)));
    Clipboard::Close();
}

void Edit::Cut() {
    if (readOnly_ || start_ == end_)
        return;
    // What could not be put on the clipboard is not deleted either.
    if (!Clipboard::Open())
        return;
    // That opening was only a test; it is closed again because Copy opens the clipboard itself.
    Clipboard::Close();
    Copy();
    Clear();
}

void Edit::Paste() {
    if (readOnly_ || !Clipboard::Open())
        return;
    bool has = Clipboard::HasText();
    std::string text = has ? Clipboard::GetText() : std::string();
    // Closed before the text goes in, because ReplaceSel notifies the parent, whose handlers may
    // want the clipboard.
    Clipboard::Close();
    // Without this test a clipboard that holds no text would delete the selection.
    if (!has)
        return;
    if (!IsMultiLine()) {
        // One line takes the clipboard's first line only.
        size_t eol = text.find_first_of("\r\n");
        // "ab\r\ncd" is cut at 2 and pastes as "ab".
        if (eol != std::string::npos)
            text.resize(eol);
    }
    ReplaceSel(text);
}

void Edit::Clear() {
    if (readOnly_ || start_ == end_)
        return;
    Change(start_, end_, std::string(), true);
}

// Delete is the one key that edits here; Backspace and Enter do their work as characters in
// OnChar.
void Edit::OnKeyDown(const Msg& msg) {
    if (msg.wParam != VK_DELETE) {
        MoveCaret(static_cast<unsigned>(msg.wParam));
        return;
    }
    if (readOnly_)
        return;
    if (start_ != end_) {
        Clear();
        return;
    }
    if (end_ >= Length(text_))
        return;
    // A "\r\n" pair goes as a whole, so that no half line break stays behind: in "ab\r\ncd" with
    // the caret at 2, next is 4.
    int next = end_ + (text_.compare(static_cast<size_t>(end_), 2, "\r\n") == 0 ? 2 : 1);
    Change(end_, next, std::string(), true);
}

// Each move drops the selection; Left and Right then go to its near edge instead of one character
// further. A key not listed returns early and leaves the selection alone.
void Edit::MoveCaret(unsigned vk) {
    int len = Length(text_);
    int pos = end_;
    switch (vk) {
    case VK_LEFT:
        if (start_ != end_)
            pos = start_;
        else if (pos >= 2 && text_.compare(static_cast<size_t>(pos) - 2, 2, "\r\n") == 0)
            pos -= 2;
        else
            pos = std::max(0, pos - 1);
        break;
    case VK_RIGHT:
        if (start_ != end_)
            pos = end_;
        else if (text_.compare(static_cast<size_t>(pos), 2, "\r\n") == 0)
            pos += 2;
        else
            pos = std::min(len, pos + 1);
        break;
    case VK_HOME:
        pos = IsMultiLine() ? LineStart(text_, pos) : 0;
        break;
    case VK_END:
        pos = IsMultiLine() ? LineEnd(text_, pos) : len;
        break;
    case VK_UP:
    case VK_DOWN: {
        if (!IsMultiLine())
            return;
        int start = LineStart(text_, pos);
        // The column is a count of bytes from the start of the line.
        int column = pos - start;
        int target;
        if (vk == VK_UP) {
            if (start == 0)
                return;
            // start - 1 is the '\n' that ends the line above, so the search from there finds that
            // line's start.
            target = LineStart(text_, start - 1);
        } else {
            int end = LineEnd(text_, pos);
            if (end >= len)
                return;
            target = end + (text_.compare(static_cast<size_t>(end), 2, "\r\n") == 0 ? 2 : 1);
        }
        // A shorter line stops the caret at its end: in "abcd\nx", Down from 3 aims at 5 + 3 and
        // lands on 6.
        pos = std::min(target + column, LineEnd(text_, target));
        break;
    }
    case VK_PRIOR:
        pos = IsMultiLine() ? 0 : pos;
        break;
    case VK_NEXT:
        pos = IsMultiLine() ? len : pos;
        break;
    default:
        return;
    }
    start_ = end_ = pos;
}

// The control characters here are those KeyByName gives for Ctrl and a letter.
void Edit::OnChar(const Msg& msg) {
    unsigned ch = static_cast<unsigned>(msg.wParam);
    switch (ch) {
    case 0x01: // Ctrl+A
        SelectAll();
        return;
    case 0x03: // Ctrl+C
        Copy();
        return;
    case 0x16: // Ctrl+V
        Paste();
        return;
    case 0x18: // Ctrl+X
        Cut();
        return;
    case 0x1A: // Ctrl+Z
        Undo();
        return;
    case 0x08: // Backspace
        if (readOnly_)
            return;
        if (start_ != end_) {
            Clear();
        } else if (end_ > 0) {
            int back = end_ >= 2 && text_.compare(static_cast<size_t>(end_) - 2, 2, "\r\n") == 0 ? 2 : 1;
            Change(end_ - back, end_, std::string(), true);
        }
        return;
    case '\r':
        // Enter types a line break only into a box that asks for it; in
        // any other it changes nothing, so that the text stays what is
        // shown.
        if (WantsReturn() && !readOnly_)
            ReplaceSel("\r\n");
        return;
    default:
        break;
    }
    // This also keeps the value within the range that isdigit accepts.
    if (ch < 0x20 || ch == 0x7F || ch > 0xFF)
        return;
    if (readOnly_ || (IsDigitsOnly() && !std::isdigit(static_cast<int>(ch))))
        return;
    ReplaceSel(std::string(1, static_cast<char>(ch)));
}

void Edit::OnContextMenu() {
    bool empty = start_ == end_;
    // Stays false when the clipboard cannot be opened, which grays Paste.
    bool clip = false;
    if (Clipboard::Open()) {
        clip = Clipboard::HasText();
        Clipboard::Close();
    }
    auto flag = [](bool grayed) { return grayed ? MF_GRAYED : MF_STRING; };
    PopupMenu menu;
    menu.AppendMenu(flag(!canUndo_ || readOnly_), EM_UNDO, "&Undo");
    menu.AppendMenu(MF_SEPARATOR);
    menu.AppendMenu(flag(empty || readOnly_), WM_CUT, "Cu&t");
    menu.AppendMenu(flag(empty), WM_COPY, "&Copy");
    menu.AppendMenu(flag(!clip || readOnly_), WM_PASTE, "&Paste");
    menu.AppendMenu(flag(empty || readOnly_), WM_CLEAR, "&Delete");
    menu.AppendMenu(MF_SEPARATOR);
    menu.AppendMenu(flag(text_.empty() || (start_ == 0 && end_ == Length(text_))), 0xB1, "Select &All");
    // The choice comes back through OnCommand before Track returns.
    menu.Track(this);
}

// The edit commands double as window messages and go on to WindowProc. Select All is carried out
// here because a menu choice brings no range with it.
bool Edit::OnCommand(unsigned id, MsgLong) {
    switch (id) {
    case EM_UNDO:
    case WM_CUT:
    case WM_COPY:
    case WM_PASTE:
    case WM_CLEAR:
        SendMessage(id);
        return true;
    case EM_SETSEL:
        SetSel(0, -1);
        return true;
    default:
        return false;
    }
}

MsgLong Edit::WindowProc(unsigned message, MsgParam wParam, MsgLong lParam) {
    switch (message) {
    case WM_CUT:
        Cut();
        return 0;
    case WM_COPY:
        Copy();
        return 0;
    case WM_PASTE:
        Paste();
        return 0;
    case WM_CLEAR:
        Clear();
        return 0;
    case EM_UNDO:
        return Undo() ? 1 : 0;
    case EM_CANUNDO:
        return canUndo_ ? 1 : 0;
    case EM_SETSEL:
        // Cast by way of the signed type, so that a -1 arrives in SetSel as -1.
        SetSel(static_cast<int>(static_cast<MsgLong>(wParam)), static_cast<int>(lParam));
        return 0;
    case EM_GETSEL:
        // The end sits above the low 16 bits: 2 to 5 gives 2 + 5 * 65536 = 327682. The two halves
        // stay apart for a start up to 65535; GetSel gives both in full.
        return static_cast<MsgLong>(start_) | (static_cast<MsgLong>(end_) << 16);
    default:
        return Control::WindowProc(message, wParam, lParam);
    }
}

} // namespace ui
