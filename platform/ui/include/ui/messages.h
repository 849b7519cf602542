// The numbers of the dialog model: messages, notifications, styles and
// results.  Where a number is one a Windows program would use, it keeps the
// Windows value, so that a tool's handlers read as they would there.
#pragma once

#include <cstdint>

namespace ui {

using MsgParam = std::uintptr_t; // a message's first parameter (a key, a character, a command)
using MsgLong = std::intptr_t;   // its second parameter, and a message's result

// Messages.
constexpr unsigned WM_KEYDOWN = 0x0100;
constexpr unsigned WM_CHAR = 0x0102;
constexpr unsigned WM_COMMAND = 0x0111;
constexpr unsigned WM_NOTIFY = 0x004E;
constexpr unsigned WM_SYSCOMMAND = 0x0112;
constexpr unsigned WM_CONTEXTMENU = 0x007B;
constexpr unsigned WM_CUT = 768;
constexpr unsigned WM_COPY = 769;
constexpr unsigned WM_PASTE = 770;
constexpr unsigned WM_CLEAR = 771;
constexpr unsigned EM_GETSEL = 0x00B0;
constexpr unsigned EM_SETSEL = 0x00B1;
constexpr unsigned EM_CANUNDO = 0x00C6;
constexpr unsigned EM_UNDO = 199;
constexpr unsigned WM_USER = 0x0400;

// Virtual keys (a key-down message's first parameter).  Letters and digits
// are their upper-case characters.
constexpr unsigned VK_BACK = 0x08;
constexpr unsigned VK_TAB = 0x09;
constexpr unsigned VK_RETURN = 0x0D;
constexpr unsigned VK_ESCAPE = 0x1B;
constexpr unsigned VK_SPACE = 0x20;
constexpr unsigned VK_PRIOR = 0x21;
constexpr unsigned VK_NEXT = 0x22;
constexpr unsigned VK_END = 0x23;
constexpr unsigned VK_HOME = 0x24;
constexpr unsigned VK_LEFT = 0x25;
constexpr unsigned VK_UP = 0x26;
constexpr unsigned VK_RIGHT = 0x27;
constexpr unsigned VK_DOWN = 0x28;
constexpr unsigned VK_DELETE = 0x2E;

// Command notifications (WM_COMMAND), by control kind.
constexpr int BN_CLICKED = 0;
constexpr int CBN_SELCHANGE = 1;
constexpr int CBN_DBLCLK = 2;
constexpr int LBN_SELCHANGE = 1;
constexpr int LBN_DBLCLK = 2;
constexpr int EN_SETFOCUS = 0x0100;
constexpr int EN_KILLFOCUS = 0x0200;
constexpr int EN_CHANGE = 0x0300;
constexpr int EN_UPDATE = 0x0400;

// Notifications of list and tree views (WM_NOTIFY).
constexpr int NM_CLICK = -2;
constexpr int NM_DBLCLK = -3;
constexpr int NM_RCLICK = -5;
constexpr int LVN_ITEMCHANGED = -101;
constexpr int TVN_SELCHANGED = -402;

// List-view item states and GetNextItem flags.
constexpr unsigned LVIS_FOCUSED = 0x0001;
constexpr unsigned LVIS_SELECTED = 0x0002;
constexpr unsigned LVNI_ALL = 0x0000;
constexpr unsigned LVNI_FOCUSED = 0x0001;
constexpr unsigned LVNI_SELECTED = 0x0002;

// Commands.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDC_STATIC = -1;
constexpr unsigned ID_HELP = 57670;
constexpr unsigned SC_CLOSE = 0xF060;
constexpr unsigned IDM_ABOUTBOX = 16; // the usual About item of a dialog's system menu

// Message box kinds: the buttons, or-ed with an icon.
constexpr unsigned MB_OK = 0x00;
constexpr unsigned MB_OKCANCEL = 0x01;
constexpr unsigned MB_YESNOCANCEL = 0x03;
constexpr unsigned MB_YESNO = 0x04;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;

// Menu item flags.
constexpr unsigned MF_STRING = 0x0000;
constexpr unsigned MF_GRAYED = 0x0001;
constexpr unsigned MF_SEPARATOR = 0x0800;

// Colours as 0x00BBGGRR.
using Color = std::uint32_t;
constexpr Color Rgb(unsigned r, unsigned g, unsigned b) {
    return static_cast<Color>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

// One message on its way to a control: a key down (wParam the virtual key)
// or a character (wParam the character).  A filter may swallow it or change
// wParam and let it on.
struct Msg {
    unsigned message = 0;
    MsgParam wParam = 0;
    MsgLong lParam = 0;
    bool ctrl = false;  // the Ctrl key was held
    bool shift = false; // the Shift key was held
};

// A key as the user pressed it: the virtual key and the character it types
// (0 for keys that type none, such as the arrows and Delete).
struct KeyStroke {
    unsigned vk = 0;
    unsigned ch = 0;
    bool ctrl = false;
    bool shift = false;
};

// The key strokes of a character typed, and of the named keys the front
// ends know ("Backspace", "Delete", "Left", ..., "Ctrl+X").  KeyByName
// answers false for a name it does not know.
KeyStroke KeyForChar(char c);
bool KeyByName(const char* name, KeyStroke* key);

} // namespace ui
