// Key strokes of typed characters and of the named keys.
#include "ui/messages.h"

#include <cctype>
#include <cstring>

namespace ui {

// Makes the key strokes that a front end plays, from a single character or from a key's name. Both
// functions fill in the key code and the typed character, which Dialog::PressKey sends as two
// messages.
KeyStroke KeyForChar(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    KeyStroke key;
    key.ch = u;
    // Letters share the key code of their capital: 'a' gives vk 'A' and ch 'a'.
    key.vk = std::isalnum(u) ? static_cast<unsigned>(std::toupper(u)) : u;
    key.shift = std::isupper(u) != 0;
    return key;
}

bool KeyByName(const char* name, KeyStroke* key) {
    struct Named {
        const char* name;
        unsigned vk;
        unsigned ch;
    };
    // A ch of 0 marks a key that types nothing.
    static const Named kNamed[] = {
        {"Backspace", VK_BACK, 0x08}, {"Delete", VK_DELETE, 0},   {"Left", VK_LEFT, 0},
        {"Right", VK_RIGHT, 0},       {"Up", VK_UP, 0},           {"Down", VK_DOWN, 0},
        {"Home", VK_HOME, 0},         {"End", VK_END, 0},         {"PageUp", VK_PRIOR, 0},
        {"PageDown", VK_NEXT, 0},     {"Enter", VK_RETURN, '\r'}, {"Escape", VK_ESCAPE, 0x1B},
        {"Tab", VK_TAB, '\t'},        {"Space", VK_SPACE, ' '},
    };
    for (const Named& n : kNamed) {
        if (std::strcmp(name, n.name) == 0) {
            *key = KeyStroke{n.vk, n.ch, false, false};
            return true;
        }
    }
    // Ctrl and a letter: the letter's key, and the control character it types.
    if (std::strncmp(name, "Ctrl+", 5) == 0 && std::strlen(name) == 6 &&
        std::isalpha(static_cast<unsigned char>(name[5]))) {
        // Either case of the letter will do: "Ctrl+c" gives 'C' - 'A' + 1 = 3, which an edit takes
        // as Copy.
        unsigned letter = static_cast<unsigned>(std::toupper(static_cast<unsigned char>(name[5])));
        *key = KeyStroke{letter, letter - 'A' + 1, true, false};
        return true;
    }
    // An unknown name leaves *key as it was.
    return false;
}

} // namespace ui
