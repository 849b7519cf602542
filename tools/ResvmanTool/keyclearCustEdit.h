// CkeyclearCustEdit: the box that holds one byte of a reservation key.  It
// keeps its text to hexadecimal digits with an optional "0x", protects that
// prefix from typing, cutting and pasting, offers Convert (hexadecimal to
// decimal and back) in its context menu, and gives the dialog its byte.
#pragma once

#include "HexKeyText.h"

#include <ui/edit.h>

namespace resvman {

// The private message that switches the shown number's base.
inline constexpr unsigned WM_CONVERT_BASE = 0x0B01;
// Context-menu commands of their own.
inline constexpr unsigned ID_KEY_SELECT_ALL = 2816;
inline constexpr unsigned ID_KEY_CONVERT = 2817;

class CkeyclearCustEdit : public ui::Edit {
public:
    CkeyclearCustEdit() = default;

    // Set when the text is taken as hexadecimal.
    bool IsHexadecimal() const { return m_hex != 0; }
    void SetHexadecimal(bool hex) { m_hex = hex ? 1 : 0; }

    bool PreTranslateMessage(ui::Msg& msg) override;
    bool OnCommand(unsigned id, ui::MsgLong lParam) override;
    void OnContextMenu() override;
    bool OnReflectedCommand(int code) override;
    bool OnCtlColor(ui::CtlColor* color) override;
    void ExtraFlags(std::vector<std::string>* flags) const override;

    // The look of each base: text on background.
    static constexpr ui::Color kHexText = ui::Rgb(74, 115, 132);
    static constexpr ui::Color kHexBack = ui::Rgb(219, 247, 220);
    static constexpr ui::Color kDecText = ui::Rgb(192, 97, 10);
    static constexpr ui::Color kDecBack = ui::Rgb(251, 244, 170);

protected:
    ui::MsgLong WindowProc(unsigned message, ui::MsgParam wParam, ui::MsgLong lParam) override;

private:
    KeyBoxView View() const;
    // Whether the clipboard's text may be pasted here; false when it holds
    // none.  A clipboard that does not open says so and refuses.
    bool ClipboardPasteAllowed();
    void ConvertBase();

    unsigned char m_hex = 0;
};

// The byte a box holds (its first two hexadecimal digits); marks the box
// hexadecimal.
int ParseByte(CkeyclearCustEdit& box);
// Shows a byte as "%X" or "%u".
void SetByteValue(CkeyclearCustEdit& box, unsigned value, bool hexadecimal);
// Whether the clipboard text `clip` may be pasted into the box now.
bool IsValidPasteText(const CkeyclearCustEdit& box, const std::string& clip);
// The clipboard's text with every letter upper case and X as x.
void NormalizeClipboard();

} // namespace resvman
