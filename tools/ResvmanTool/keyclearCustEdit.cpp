/*
 * Filters what reaches an edit box for one key byte and tracks whether its text reads as
 * hexadecimal. Typed keys pass PreTranslateMessage and menu commands pass OnContextMenu and
 * OnCommand; both judge the text and selection that View snapshots. Each text update recomputes
 * m_hex, which selects the colours, the "hex" flag and the direction of Convert. Code that wants
 * another value of m_hex must therefore set it after the text, not before.
 */
#include "keyclearCustEdit.h"

#include <ui/menu.h>
#include <ui/services.h>

namespace resvman {
namespace {

constexpr const char* kCannotOpenClipboard = "Cannot open clipboard!";

} // namespace

KeyBoxView CkeyclearCustEdit::View() const {
    KeyBoxView view;
    view.text = GetWindowText();
    GetSel(&view.start, &view.end);
    return view;
}

bool CkeyclearCustEdit::ClipboardPasteAllowed() {
    // The clipboard is closed again before the text is judged, so the check works on a copy and
    // does not keep the clipboard open.
    if (!ui::Clipboard::Open()) {
        ui::MessageBox(kCannotOpenClipboard);
        return false;
    }
    const bool has = ui::Clipboard::HasText();
    const std::string clip = has ? ui::Clipboard::GetText() : std::string();
    ui::Clipboard::Close();
    return has && resvman::IsValidPasteText(clip, View());
}

bool CkeyclearCustEdit::PreTranslateMessage(ui::Msg& msg) {
    if (msg.message == ui::WM_KEYDOWN) {
        // A true result swallows the message. An allowed Ctrl+V returns false, which leaves the
        // paste itself to the normal key handling.
        if (msg.ctrl && msg.wParam == 'V')
            return !ClipboardPasteAllowed();
        KeyDown key = KeyDown::kOther;
        if (msg.ctrl && msg.wParam == 'X')
            key = KeyDown::kCtrlX;
        else if (!msg.ctrl && msg.wParam == ui::VK_DELETE)
            key = KeyDown::kDelete;
        if (FilterKeyDown(key, View()).verdict == KeyVerdict::kSwallow)
            return true;
    } else if (msg.message == ui::WM_CHAR && msg.wParam < 0x80) {
        // The bound of 0x80 above lets the code fit a char unchanged. A replaced character is
        // written back into the message, so the base class sees only the new one.
        const KeyDecision d = FilterCharacter(static_cast<char>(msg.wParam), View());
        if (d.verdict == KeyVerdict::kSwallow)
            return true;
        if (d.verdict == KeyVerdict::kReplace)
            msg.wParam = static_cast<unsigned char>(d.character);
    }
    return ui::Edit::PreTranslateMessage(msg);
}

void CkeyclearCustEdit::OnContextMenu() {
    const KeyBoxView view = View();
    const bool readOnly = IsReadOnly();
    const bool empty = view.start == view.end;
    // The "0" of a prefix alone may be neither cut nor deleted.
    const bool prefixZero = HasHexPrefix(view.text) && view.start == 0 && view.end == 1;
    // Paste stays grey unless the clipboard opens, holds text and that text passes the check, so a
    // failed open needs no further handling.
    bool pasteGrayed = true;
    if (!ui::Clipboard::Open()) {
        ui::MessageBox(kCannotOpenClipboard);
    } else {
        if (ui::Clipboard::HasText())
            pasteGrayed = readOnly || !resvman::IsValidPasteText(ui::Clipboard::GetText(), view);
        // Closed before the menu is tracked, as the menu can stay up for any length of time.
        ui::Clipboard::Close();
    }
    const auto grayed = [](bool g) { return g ? ui::MF_GRAYED : ui::MF_STRING; };
    const int length = static_cast<int>(view.text.size());

    ui::PopupMenu menu;
    // The edit items use the message numbers themselves as command ids, which lets OnCommand send
    // an id on unchanged.
    menu.AppendMenu(grayed(!CanUndo() || readOnly), ui::EM_UNDO, "&Undo");
    menu.AppendMenu(ui::MF_SEPARATOR);
    menu.AppendMenu(grayed(empty || readOnly || prefixZero), ui::WM_CUT, "Cu&t");
    menu.AppendMenu(grayed(empty), ui::WM_COPY, "&Copy");
    menu.AppendMenu(grayed(pasteGrayed), ui::WM_PASTE, "&Paste");
    menu.AppendMenu(grayed(empty || readOnly || prefixZero), ui::WM_CLEAR, "&Delete");
    menu.AppendMenu(ui::MF_SEPARATOR);
    // With "0x1F" the length is 4, so a selection from 0 to 4 greys Select All because nothing is
    // left to select.
    menu.AppendMenu(grayed(length == 0 || (view.start == 0 && view.end == length)), ID_KEY_SELECT_ALL,
                    "Select &All");
    menu.AppendMenu(ui::MF_SEPARATOR);
    menu.AppendMenu(grayed(length == 0 || view.text == "0x"), ID_KEY_CONVERT, "Con&vert");
    menu.Track(this);
}

bool CkeyclearCustEdit::OnCommand(unsigned id, ui::MsgLong lParam) {
    switch (id) {
    case ui::EM_UNDO:
    case ui::WM_CUT:
    case ui::WM_COPY:
    case ui::WM_PASTE:
    case ui::WM_CLEAR:
        // Must run before the message is sent, as a paste inserts whatever the clipboard holds at
        // that moment.
        NormalizeClipboard();
        SendMessage(id);
        return true;
    case ID_KEY_SELECT_ALL:
        SetSel(0, -1);
        return true;
    case ID_KEY_CONVERT:
        SendMessage(WM_CONVERT_BASE);
        return true;
    default:
        return ui::Edit::OnCommand(id, lParam);
    }
}

bool CkeyclearCustEdit::OnReflectedCommand(int code) {
    if (code != ui::EN_UPDATE)
        return ui::Edit::OnReflectedCommand(code);
    // Runs on every EN_UPDATE, so a flag set by SetHexadecimal lasts only until the next text
    // change.
    m_hex = LooksHexadecimal(GetWindowText()) ? 1 : 0;
    return true;
}

bool CkeyclearCustEdit::OnCtlColor(ui::CtlColor* color) {
    color->text = m_hex ? kHexText : kDecText;
    color->background = m_hex ? kHexBack : kDecBack;
    return true;
}

void CkeyclearCustEdit::ExtraFlags(std::vector<std::string>* flags) const {
    ui::Edit::ExtraFlags(flags);
    if (m_hex)
        flags->push_back("hex");
}

ui::MsgLong CkeyclearCustEdit::WindowProc(unsigned message, ui::MsgParam wParam, ui::MsgLong lParam) {
    if (message == WM_CONVERT_BASE) {
        ConvertBase();
        return 0;
    }
    return ui::Edit::WindowProc(message, wParam, lParam);
}

void CkeyclearCustEdit::ConvertBase() {
    // Setting the text runs the text-change rule, which sets the flag anew.
    SetWindowText(ConvertBaseText(GetWindowText(), m_hex != 0));
}

int ParseByte(CkeyclearCustEdit& box) {
    // Only the flag changes here, not the text; it holds until the next text change.
    box.SetHexadecimal(true);
    return ParseByteText(box.GetWindowText());
}

void SetByteValue(CkeyclearCustEdit& box, unsigned value, bool hexadecimal) {
    // For a decimal value the flag is left to the text-change rule.
    box.SetWindowText(ByteText(value, hexadecimal));
    // A hexadecimal text without a letter ("10") reads as decimal to the
    // text-change rule; the flag set after the text keeps it hexadecimal.
    if (hexadecimal)
        box.SetHexadecimal(true);
}

bool IsValidPasteText(const CkeyclearCustEdit& box, const std::string& clip) {
    KeyBoxView view;
    view.text = box.GetWindowText();
    box.GetSel(&view.start, &view.end);
    return resvman::IsValidPasteText(clip, view);
}

void NormalizeClipboard() {
    // Gives up silently when the clipboard does not open, unlike the paste check and the context
    // menu, which show a message.
    if (!ui::Clipboard::Open())
        return;
    if (ui::Clipboard::HasText())
        ui::Clipboard::SetText(NormalizeClipboardText(ui::Clipboard::GetText()));
    ui::Clipboard::Close();
}

} // namespace resvman
