// The script front end: commands from a stream, a transcript to another.
#include "ui/dialog.h"
#include "ui/front_end.h"
#include "ui/menu.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace ui {

namespace {

// A byte no transcript line carries as it is (a control byte, or one above
// 0x7E), as "\xNN".
void AppendHex(std::string* out, unsigned char byte) {
    // Two digits in every case, because Unquote wants exactly two after "\x": byte 7 is written as
    // \x07.
    static const char kDigits[] = "0123456789ABCDEF";
    *out += "\\x";
    *out += kDigits[byte >> 4];
    *out += kDigits[byte & 0x0F];
}

// A fixed ASCII range instead of isprint, so that the transcript does not change with the locale.
bool Printable(unsigned char byte) {
    return byte >= 0x20 && byte <= 0x7E;
}

} // namespace

// The result has no raw line break and no bare quote inside, so a text stays on one transcript
// line and Unquote can read it back.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (Printable(static_cast<unsigned char>(c)))
                out += c;
            else
                AppendHex(&out, static_cast<unsigned char>(c));
        }
    }
    return out + "\"";
}

namespace {

// A command line as the transcript echoes it: as typed, but for the bytes
// that no line carries as they are (a tab stays).
std::string Echo(const std::string& line) {
    std::string out;
    for (char c : line) {
        if (Printable(static_cast<unsigned char>(c)) || c == '\t')
            out += c;
        else
            AppendHex(&out, static_cast<unsigned char>(c));
    }
    return out;
}

// A number as a command's field reads it: an optional '-' and decimal
// digits; nothing when the text is no number.  One too large for a long
// long reads as the largest (or smallest), which no field takes either.
std::optional<long long> ParseNumber(const std::string& s) {
    // Needed because strtoll reads an empty text as 0 and leaves end at the closing NUL, which
    // would pass the test below.
    if (s.empty())
        return std::nullopt;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // Anything after the digits refuses the whole text, so "12a" is not 12.
    if (*end != '\0')
        return std::nullopt;
    return v;
}

// The fields a command's numbers go into, with their ranges.
struct Field {
    // Worded to follow "does not fit" in the message that Number prints.
    const char* name;
    long long low;
    long long high;
};
// The limits are those of the int or unsigned that the number is cast to later, so a value that
// Number lets through survives the cast.
constexpr Field kControlId{"a control id", INT_MIN, INT_MAX};
constexpr Field kItemIndex{"an item index", INT_MIN, INT_MAX};
constexpr Field kPosition{"a position", INT_MIN, INT_MAX};
constexpr Field kCommandId{"a command", 0, UINT_MAX};

// The first word of s and the rest after one blank.
std::pair<std::string, std::string> Word(const std::string& s) {
    size_t at = s.find(' ');
    if (at == std::string::npos)
        return {s, std::string()};
    // Just one blank is removed: "5  hi" leaves " hi", so that settext and type can take a text
    // that begins with a blank.
    return {s.substr(0, at), s.substr(at + 1)};
}

// A quoted text with the transcript's escapes (\xNN among them), or nothing.
std::optional<std::string> Unquote(const std::string& s) {
    // The length test keeps a single '"' from counting as both the opening and the closing quote.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        return std::nullopt;
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        // A backslash right before the closing quote has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 2 >= s.size()) {
            out += s[i];
            continue;
        }
        char e = s[++i];
        // i now stands on the 'x', and i + 3 < s.size() makes sure that both digits lie before the
        // closing quote. Without two hex digits the 'x' is taken as a plain character below.
        if (e == 'x' && i + 3 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        // Any other escaped character stands for itself, which covers the quote and the backslash.
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
    return out;
}

// The low four bits of type give the buttons and the next four the icon, so MB_YESNO with
// MB_ICONQUESTION reads "yesno,question". Unknown buttons read as "ok", and an unknown icon adds
// nothing.
std::string BoxKind(unsigned type) {
    std::string kind;
    switch (type & 0x0F) {
    case MB_OKCANCEL:
        kind = "okcancel";
        break;
    case MB_YESNOCANCEL:
        kind = "yesnocancel";
        break;
    case MB_YESNO:
        kind = "yesno";
        break;
    default:
        kind = "ok";
    }
    switch (type & 0xF0) {
    case MB_ICONERROR:
        kind += ",error";
        break;
    case MB_ICONQUESTION:
        kind += ",question";
        break;
    case MB_ICONWARNING:
        kind += ",warning";
        break;
    case MB_ICONINFORMATION:
        kind += ",information";
        break;
    default:
        break;
    }
    return kind;
}

// Runs dialogs from a stream of commands: RunModal reads and echoes a line, Run carries it out on
// the dialog, and output leaves through Print. Message boxes, file dialogs and menus come up in
// the middle of a command, when no line can be read for them, so their answers are given
// beforehand: "answer" fills the two queues and "menu" sets menuChoice_. A command that opens
// another dialog nests a second RunModal, which reads on from the same stream until that dialog
// ends.
class ScriptFrontEnd : public Services {
public:
    ScriptFrontEnd(std::FILE* in, std::FILE* out, int* writeError)
        : in_(in), out_(out), writeError_(writeError) {}

    int MessageBox(const std::string& text, const std::string& caption, unsigned type) override {
        Print("[box " + BoxKind(type) + " " + Quote(caption) + "] " + Quote(text));
        // With no answer queued, a box gets the agreeing one.
        bool ok = true;
        if (!boxAnswers_.empty()) {
            // A box with just an OK button uses up an answer too, so count it when queuing answers
            // for several boxes.
            ok = boxAnswers_.front();
            boxAnswers_.pop_front();
        }
        // The answer is only a yes or a no; the buttons decide which id it becomes. For a
        // yes-no-cancel box a refusal is IDCANCEL, so IDNO does not come from such a box.
        switch (type & 0x0F) {
        case MB_OK:
            return IDOK;
        case MB_YESNO:
            return ok ? IDYES : IDNO;
        case MB_YESNOCANCEL:
            return ok ? IDYES : IDCANCEL;
        default:
            return ok ? IDOK : IDCANCEL;
        }
    }

    bool FileDialog(FileDialogRequest* request) override {
        std::optional<std::vector<std::string>> answer;
        if (!fileAnswers_.empty()) {
            answer = fileAnswers_.front();
            fileAnswers_.pop_front();
        }
        std::string line = "[file dialog " + Quote(request->filter) + "] ->";
        // No answer and an empty list both cancel, and request->paths then stays as it was. The
        // empty list is what "answer file cancel" queues.
        if (!answer.has_value() || answer->empty()) {
            Print(line + " cancel");
            return false;
        }
        request->paths.clear();
        for (const std::string& p : *answer) {
            std::error_code ec;
            // A relative path is taken from the current directory. The error_code form reports
            // failure in ec, and the path is then passed on as typed.
            std::filesystem::path full = std::filesystem::absolute(p, ec);
            request->paths.push_back(ec ? p : full.lexically_normal().string());
            line += " " + Quote(request->paths.back());
        }
        Print(line);
        return true;
    }

    unsigned TrackPopupMenu(const PopupMenu& menu, Control*) override {
        if (!menuPending_) {
            return 0; // a menu the script did not open
        }
        // Cleared at once, so that one "menu" command answers one menu: another that opens while
        // the chosen command runs gets 0.
        menuPending_ = false;
        // Tells Run that a menu did come up; otherwise it prints "[menu none]".
        menuShown_ = true;
        Print("[menu]");
        for (const MenuItem& item : menu.Items()) {
            if ((item.flags & MF_SEPARATOR) != 0) {
                Print("  -");
                continue;
            }
            Print("  " + std::to_string(item.id) + " " + Quote(item.text) +
                  ((item.flags & MF_GRAYED) != 0 ? " grayed" : ""));
        }
        // 0 asks to show the menu without choosing from it.
        if (menuChoice_ == 0)
            return 0;
        // PopupMenu::Track makes this test as well, but silently; here a bad choice can be written
        // to the transcript.
        if (menu.Choosable(menuChoice_) == 0) {
            Print("[error menu item " + std::to_string(menuChoice_) + " is grayed or missing]");
            return 0;
        }
        return menuChoice_;
    }

    int RunModal(Dialog& dialog) override {
        if (!dialog.IsCreated())
            dialog.Create();
        // The transcript of an about box has no "[end" line, and no command is read for it.
        if (AboutBox* about = dynamic_cast<AboutBox*>(&dialog)) {
            // An about box is read, not worked: shown whole, closed at once.
            Print("[about " + Quote(about->GetWindowText()) + "]");
            for (const std::string& text : about->Texts())
                Print("  " + Quote(text));
            // OnInitDialog may have ended it already; that result is then kept.
            if (!about->HasEnded())
                about->EndDialog(IDOK);
            return about->GetResult();
        }
        // A dialog that was ended while being created reads no line at all.
        while (!dialog.HasEnded()) {
            std::string line;
            if (!ReadLine(&line)) {
                // The input is used up. CloseAsCancel ends the dialog whatever OnCancel does, and
                // a dialog further out then meets the same end of input.
                dialog.CloseAsCancel();
                break;
            }
            size_t first = line.find_first_not_of(" \t");
            // Blank lines and '#' comments are not echoed, but ReadLine has counted them, so line
            // numbers in errors match the script.
            if (first == std::string::npos || line[first] == '#')
                continue;
            // Echoed before it runs, so that whatever the command prints stands below it.
            Print("> " + Echo(line));
            Run(dialog, line.substr(first));
        }
        Print("[end " + std::to_string(dialog.GetResult()) + "]");
        return dialog.GetResult();
    }

    void Sleep(unsigned milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

private:
    // False only when the input ends before a single byte is read. An empty line still returns
    // true, and so does a last line without a line break.
    bool ReadLine(std::string* line) {
        ++lineNumber_;
        line->clear();
        // An int, so that a byte of 0xFF is not mistaken for EOF.
        int c;
        bool any = false;
        while ((c = std::fgetc(in_)) != EOF) {
            any = true;
            if (c == '\n')
                break;
            *line += static_cast<char>(c);
        }
        // Makes lines ending in "\r\n" read like those ending in "\n".
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
        return any;
    }

    // A transcript line, written whole (a NUL in it included).  The first
    // write that fails is told to whoever asked (the program's exit).
    void Print(const std::string& line) {
        // Cleared so that an old value is not reported as the cause of this failure.
        errno = 0;
        bool written = std::fwrite(line.data(), 1, line.size(), out_) == line.size();
        // The call stands before "&& written" so that the line break is still tried after a short
        // write; the flush below does the same.
        written = std::fputc('\n', out_) != EOF && written;
        // Flushing each line brings a buffered write error to light here, and keeps the transcript
        // complete up to a crash.
        written = std::fflush(out_) == 0 && written;
        if (!written && !writeFailed_) {
            writeFailed_ = true;
            if (writeError_ != nullptr)
                *writeError_ = errno != 0 ? errno : EIO;
        }
    }

    // A command's first error; what went wrong after it follows from it.
    void Error(const std::string& what) {
        if (failed_)
            return;
        failed_ = true;
        Print("[error " + what + "]");
    }

    // The number of a command's field: nothing when the text is no number
    // (the command says what it wanted), or when the number does not fit
    // the field, which is refused with the line it stood on rather than
    // wrapped into another value.
    std::optional<long long> Number(const std::string& text, const Field& field) {
        std::optional<long long> n = ParseNumber(text);
        if (n.has_value() && (*n < field.low || *n > field.high)) {
            Error("line " + std::to_string(lineNumber_) + ": " + text + " does not fit " + field.name + " (" +
                  std::to_string(field.low) + " to " + std::to_string(field.high) + ")");
            // Looks to the caller like a text that is no number. A message the caller adds is
            // dropped, because failed_ is already set.
            return std::nullopt;
        }
        return n;
    }

    // Null means that the command's error has been shown, so the caller just returns.
    Control* Find(Dialog& dialog, const std::string& idText) {
        std::optional<long long> id = Number(idText, kControlId);
        Control* c = id.has_value() ? dialog.GetDlgItem(static_cast<int>(*id)) : nullptr;
        // Prints nothing when Number has already refused the id as too large.
        if (c == nullptr)
            Error("no control " + Quote(idText));
        return c;
    }

    void Show(const Dialog& dialog, const Control& c) {
        std::string line =
            std::to_string(c.GetDlgCtrlID()) + " " + KindName(c.Kind()) + " " + Quote(c.GetWindowText());
        std::vector<std::string> flags;
        if (!c.IsWindowEnabled())
            flags.push_back("disabled");
        if (!c.IsWindowVisible())
            flags.push_back("hidden");
        if (c.Kind() == ControlKind::Edit && static_cast<const Edit&>(c).IsReadOnly())
            flags.push_back("readonly");
        if (c.Kind() == ControlKind::CheckBox && static_cast<const CheckBox&>(c).GetCheck())
            flags.push_back("checked");
        if (dialog.GetFocus() == &c)
            flags.push_back("focus");
        // The control's own flags come after the common ones.
        c.ExtraFlags(&flags);
        for (const std::string& f : flags)
            line += " " + f;
        Print(line);
        // The number in brackets is the index that "pick" and "dblclick" take; a star marks a
        // selected item.
        auto item = [&](int i, bool selected, const std::string& rest) {
            Print(std::string(selected ? "  *[" : "  [") + std::to_string(i) + "] " + rest);
        };
        switch (c.Kind()) {
        case ControlKind::ComboBox:
        case ControlKind::ListBox: {
            const std::vector<ListItem>& items = static_cast<const ListBox&>(c).Items();
            for (size_t i = 0; i < items.size(); ++i)
                item(static_cast<int>(i), items[i].selected, Quote(items[i].text));
            break;
        }
        case ControlKind::ListView: {
            const std::vector<ListRow>& rows = static_cast<const ListView&>(c).Rows();
            for (size_t i = 0; i < rows.size(); ++i) {
                std::string cells;
                for (size_t k = 0; k < rows[i].cells.size(); ++k)
                    cells += (k == 0 ? "" : " ") + Quote(rows[i].cells[k]);
                item(static_cast<int>(i), (rows[i].state & LVIS_SELECTED) != 0, cells);
            }
            break;
        }
        case ControlKind::TreeView: {
            const TreeView& tree = static_cast<const TreeView&>(c);
            std::vector<TreeView::Shown> shown = tree.ItemsInOrder();
            for (size_t i = 0; i < shown.size(); ++i)
                item(static_cast<int>(i), shown[i].item == tree.GetSelectedItem(),
                     std::string(static_cast<size_t>(shown[i].level) * 2, ' ') +
                         Quote(tree.GetItemText(shown[i].item)));
            break;
        }
        default:
            break;
        }
    }

    // The index an item argument names: a number, or a quoted text.
    std::optional<int> ItemIndex(Control& c, const std::string& arg) {
        // The test is for a number being there, so index 0 passes. A bare 2 is an index even if
        // some item reads "2"; in quotes it is looked up as text.
        if (std::optional<long long> n = Number(arg, kItemIndex))
            return static_cast<int>(*n);
        // Tells a number that does not fit, already reported, from a text that is no number and
        // may be a quoted one.
        if (failed_)
            return std::nullopt;
        std::optional<std::string> text = Unquote(arg);
        if (!text.has_value())
            return std::nullopt;
        switch (c.Kind()) {
        case ControlKind::ComboBox:
        case ControlKind::ListBox: {
            int i = static_cast<ListBox&>(c).FindStringExact(*text);
            return i < 0 ? std::nullopt : std::optional<int>(i);
        }
        case ControlKind::ListView: {
            ListView& view = static_cast<ListView&>(c);
            // Rows are compared by their first column, and the first match wins.
            for (int i = 0; i < view.GetItemCount(); ++i) {
                if (view.GetItemText(i, 0) == *text)
                    return i;
            }
            return std::nullopt;
        }
        case ControlKind::TreeView: {
            TreeView& tree = static_cast<TreeView&>(c);
            std::vector<TreeView::Shown> shown = tree.ItemsInOrder();
            for (size_t i = 0; i < shown.size(); ++i) {
                if (tree.GetItemText(shown[i].item) == *text)
                    return static_cast<int>(i);
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
        }
    }

    void Run(Dialog& dialog, const std::string& line) {
        // Each command may show one error of its own.
        failed_ = false;
        auto [command, rest] = Word(line);
        if (command == "show") {
            // A copy, because the dialog's own order decides which control GetDlgItem finds. The
            // stable sort leaves controls that share an id in template order.
            std::vector<Control*> controls = dialog.Controls();
            std::stable_sort(controls.begin(), controls.end(),
                             [](Control* a, Control* b) { return a->GetDlgCtrlID() < b->GetDlgCtrlID(); });
            if (rest.empty()) {
                Print("dialog " + std::to_string(dialog.GetResourceId()) + " " +
                      Quote(dialog.GetWindowText()));
                for (Control* c : controls)
                    Show(dialog, *c);
            } else if (Control* c = Find(dialog, rest)) {
                Show(dialog, *c);
            }
        } else if (command == "settext" || command == "type") {
            auto [id, text] = Word(rest);
            Control* c = Find(dialog, id);
            if (c == nullptr)
                return;
            // "settext" is the program's way in: it also changes a disabled or read-only control.
            // "type" goes through PressKey and meets the limits a user would.
            if (command == "settext") {
                c->SetWindowText(text);
                return;
            }
            for (char ch : text) {
                // Each character looks the control up afresh, since a handler may disable it on
                // the way. The characters typed before that stay.
                if (!dialog.PressKey(c->GetDlgCtrlID(), KeyForChar(ch))) {
                    Error("control " + id + " takes no keys");
                    return;
                }
            }
        } else if (command == "key") {
            auto [id, name] = Word(rest);
            KeyStroke key;
            Control* c = Find(dialog, id);
            if (c == nullptr)
                return;
            if (!KeyByName(name.c_str(), &key))
                Error("no key " + Quote(name));
            else if (!dialog.PressKey(c->GetDlgCtrlID(), key))
                Error("control " + id + " takes no keys");
        } else if (command == "sel") {
            auto [id, range] = Word(rest);
            auto [from, to] = Word(range);
            Control* c = Find(dialog, id);
            // "sel 5 0 -1" selects the whole text, because SetSel reads a negative end as the end.
            // A missing end is an empty text and so no number.
            std::optional<long long> start = Number(from, kPosition), end = Number(to, kPosition);
            if (c == nullptr)
                return;
            if (c->Kind() != ControlKind::Edit || !start || !end)
                Error("sel takes an edit, a start and an end");
            else
                static_cast<Edit*>(c)->SetSel(static_cast<int>(*start), static_cast<int>(*end));
        } else if (command == "click") {
            Control* c = Find(dialog, rest);
            if (c != nullptr && !dialog.Click(c->GetDlgCtrlID()))
                Error("control " + rest + " cannot be clicked");
        } else if (command == "pick" || command == "dblclick") {
            auto [id, arg] = Word(rest);
            Control* c = Find(dialog, id);
            if (c == nullptr)
                return;
            std::vector<int> indexes;
            bool good = true;
            // A quoted text may have commas of its own, so it is not split.
            if (command == "pick" && arg.find(',') != std::string::npos && arg.front() != '"') {
                size_t from = 0;
                while (good) {
                    size_t at = arg.find(',', from);
                    std::optional<long long> n =
                        Number(arg.substr(from, at == std::string::npos ? at : at - from), kItemIndex);
                    // An empty piece is no number, so "1,,2" is refused as a whole.
                    good = n.has_value();
                    if (good)
                        indexes.push_back(static_cast<int>(*n));
                    if (at == std::string::npos)
                        break;
                    from = at + 1;
                }
            } else {
                // "dblclick" with a comma list ends up here as well and finds no item.
                std::optional<int> i = ItemIndex(*c, arg);
                good = i.has_value();
                if (good)
                    indexes.push_back(*i);
            }
            // good guarantees that indexes[0] exists; when it is false the dialog is not touched.
            bool done = good && (command == "pick" ? dialog.Pick(c->GetDlgCtrlID(), indexes)
                                                   : dialog.DoubleClick(c->GetDlgCtrlID(), indexes[0]));
            if (!done)
                Error("control " + id + " has no item " + arg + " to " + command);
        } else if (command == "menu") {
            auto [id, choice] = Word(rest);
            Control* c = Find(dialog, id);
            if (c == nullptr)
                return;
            // Without a choice the menu is just shown, the same as for a 0.
            std::optional<long long> n =
                choice.empty() ? std::optional<long long>(0) : Number(choice, kCommandId);
            if (!n.has_value()) {
                Error("no menu command " + Quote(choice));
                return;
            }
            // These three must be set before ContextMenu, which runs the menu and the chosen
            // command before it returns.
            menuChoice_ = static_cast<unsigned>(*n);
            menuPending_ = true;
            menuShown_ = false;
            if (!dialog.ContextMenu(c->GetDlgCtrlID()))
                Error("control " + id + " cannot open a menu");
            else if (!menuShown_)
                Print("[menu none]");
            // Also cleared when no menu came up, so that a later command's menu does not take this
            // choice.
            menuPending_ = false;
        } else if (command == "syscommand") {
            std::optional<long long> n = Number(rest, kCommandId);
            if (!n.has_value())
                Error("syscommand takes a number");
            else
                dialog.OnSysCommand(static_cast<unsigned>(*n));
        } else if (command == "clipboard") {
            // The whole line is compared, so "clipboard" followed by a blank sets an empty text
            // instead of printing.
            if (line == "clipboard") {
                Print(Clipboard::HasText() ? "[clipboard " + Quote(Clipboard::GetText()) + "]"
                                           : "[clipboard none]");
            } else {
                Clipboard::SetText(rest);
            }
        } else if (command == "answer") {
            auto [what, answer] = Word(rest);
            if (what == "file") {
                std::vector<std::string> paths;
                if (answer != "cancel") {
                    std::string left = answer;
                    while (!left.empty()) {
                        // Paths are separated by blanks, so a path cannot hold one; extra blanks
                        // between them are skipped.
                        auto [p, more] = Word(left);
                        if (!p.empty())
                            paths.push_back(p);
                        left = more;
                    }
                }
                fileAnswers_.push_back(paths);
            } else if (what == "box" &&
                       (answer == "ok" || answer == "cancel" || answer == "yes" || answer == "no")) {
                // "no" and "cancel" are stored alike, as a refusal.
                boxAnswers_.push_back(answer == "ok" || answer == "yes");
            } else {
                Error("answer file PATH...|cancel, or answer box ok|cancel");
            }
        } else if (command == "quit") {
            // Ends the current dialog only; the one that opened it goes on with the next line.
            dialog.CloseAsCancel();
        } else {
            Error("unknown command " + Quote(command));
        }
    }

    std::FILE* in_;
    std::FILE* out_;
    int* writeError_;
    // Keeps the first failure's errno from being overwritten by later ones.
    bool writeFailed_ = false;
    // Answers are used in the order given and stay queued from one dialog to the next until
    // something takes them.
    std::deque<bool> boxAnswers_;
    std::deque<std::vector<std::string>> fileAnswers_;
    bool menuPending_ = false;
    bool menuShown_ = false;
    unsigned menuChoice_ = 0;
    long lineNumber_ = 0; // of the line last read, from 1
    bool failed_ = false; // the command being run has shown its error
};

} // namespace

// Both streams and writeError are borrowed and must outlive the returned object, which does not
// close the streams. writeError may be null. It is written only when a write fails, so the caller
// should start it at 0.
std::unique_ptr<Services> MakeScriptFrontEnd(std::FILE* in, std::FILE* out, int* writeError) {
    return std::make_unique<ScriptFrontEnd>(in, out, writeError);
}

} // namespace ui
