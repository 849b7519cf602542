// The edit control: one line or several, read-only or digits only, with a
// selection (the caret stands at its end), a single-level undo, the
// clipboard commands, and EN_UPDATE then EN_CHANGE once for every change of
// its text.
//
// Keys reach it by the key road (Dialog::PressKey): the key-down message goes
// through the control's PreTranslateMessage (then the dialog's) to the edit;
// then, for a key that types one, the character message the same way.  A
// derived control filters or changes keys in its PreTranslateMessage.
#pragma once

#include "ui/control.h"

#include <string>

namespace ui {

class Edit : public Control {
public:
    Edit() : Control(ControlKind::Edit) {}

    // Sets the whole text as a program does: caret at the start, undo
    // emptied, EN_UPDATE and EN_CHANGE.
    void SetWindowText(const std::string& text) override;

    // The selection, start <= end.  SetSel orders its ends; an end of -1
    // or past the text is the text's end; a start of -1 removes the
    // selection, leaving the caret where it is.
    void GetSel(int* start, int* end) const;
    void SetSel(int start, int end);
    int GetCaret() const { return end_; }
    // Replaces the selection with text (caret after it); canUndo keeps the
    // old text for Undo.  A read-only box takes it too: read-only stops the
    // user's edits, not the program's.
    void ReplaceSel(const std::string& text, bool canUndo = true);

    bool CanUndo() const { return canUndo_; }
    // Goes back to the text before the last change; a second Undo undoes
    // the first.
    bool Undo();
    void EmptyUndoBuffer() { canUndo_ = false; }

    void Cut();
    void Copy();
    void Paste();
    void Clear(); // deletes the selection
    void SelectAll() { SetSel(0, -1); }

    bool IsReadOnly() const { return readOnly_; }
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool IsMultiLine() const { return (GetStyle() & style::MultiLine) != 0; }
    // A multi-line box with style::WantReturn: Enter types a line break.
    bool WantsReturn() const { return IsMultiLine() && (GetStyle() & style::WantReturn) != 0; }
    bool IsDigitsOnly() const { return (GetStyle() & style::Number) != 0; }

    // The standard menu: Undo, Cut, Copy, Paste, Delete, Select All, each
    // grayed when it would do nothing; its commands are the edit messages.
    void OnContextMenu() override;
    bool OnCommand(unsigned id, MsgLong lParam) override;

    // The key handling at the end of the road.
    virtual void OnKeyDown(const Msg& msg);
    virtual void OnChar(const Msg& msg);

protected:
    // WM_CUT, WM_COPY, WM_PASTE, WM_CLEAR, EM_UNDO, EM_CANUNDO, EM_SETSEL,
    // EM_GETSEL (answers start | end << 16).
    MsgLong WindowProc(unsigned message, MsgParam wParam, MsgLong lParam) override;

private:
    friend class Dialog;
    // Replaces [start, end) with text, keeps the undo copy, notifies.
    void Change(int start, int end, const std::string& text, bool canUndo);
    void MoveCaret(unsigned vk);

    int start_ = 0;
    int end_ = 0;
    bool readOnly_ = false;
    bool canUndo_ = false;
    std::string undoText_;
    int undoStart_ = 0;
    int undoEnd_ = 0;
};

} // namespace ui
