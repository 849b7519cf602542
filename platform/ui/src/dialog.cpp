// Dialogs: controls from the table, the message map, the user's actions.
#include "ui/dialog.h"

#include "ui/app.h"
#include "ui/services.h"

#include <cstdio>
#include <cstdlib>

namespace ui {

namespace {

// Builds a dialog's controls from its template, routes commands and notifications through the
// message map, and offers the calls by which a front end plays the user. Create binds each
// template row to an attached control or a new one, picks the starting focus and then calls
// OnInitDialog. The user actions look a control up by id, refuse it unless it is enabled and
// visible, move the focus to it and hand the action on. EndDialog just records the result; the
// modal loop that runs the dialog has to notice it.
std::unique_ptr<Control> MakeControl(ControlKind kind) {
    switch (kind) {
    case ControlKind::Static:
        return std::make_unique<Static>();
    case ControlKind::GroupBox:
        return std::make_unique<GroupBox>();
    case ControlKind::Button:
        return std::make_unique<Button>();
    case ControlKind::CheckBox:
        return std::make_unique<CheckBox>();
    case ControlKind::Edit:
        return std::make_unique<Edit>();
    case ControlKind::ComboBox:
        return std::make_unique<ComboBox>();
    case ControlKind::ListBox:
        return std::make_unique<ListBox>();
    case ControlKind::ListView:
        return std::make_unique<ListView>();
    case ControlKind::TreeView:
        return std::make_unique<TreeView>();
    }
    return nullptr;
}

// Decides the starting focus in Create. GotoDlgCtrl does not ask it, so a control with NoTabStop
// can still get the focus from a click.
bool TakesFocus(const Control& c) {
    return c.Kind() != ControlKind::Static && c.Kind() != ControlKind::GroupBox && c.IsWindowEnabled() &&
           c.IsWindowVisible() && (c.GetStyle() & style::NoTabStop) == 0;
}

} // namespace

// caption_ is copied from resource_, not from the parameter already moved from, so resource_ has
// to be declared before caption_ in the class.
Dialog::Dialog(DialogTemplate resource) : resource_(std::move(resource)), caption_(resource_.caption) {
    systemMenu_.AppendMenu(MF_STRING, SC_CLOSE, "&Close");
}

Dialog::~Dialog() = default;

// Does not call Create: RunModal has to, before it touches the controls, as the script front end
// does.
int Dialog::DoModal() {
    return GetServices().RunModal(*this);
}

// Stores a pointer, so the control must stay alive as long as the dialog uses it. Call it before
// Create, which reads the list once; if an id is attached twice, the later entry wins there.
void Dialog::Attach(int id, Control& control) {
    attached_.emplace_back(id, &control);
}

void Dialog::Create() {
    if (created_)
        return;
    for (const ControlSpec& spec : resource_.controls) {
        Control* control = nullptr;
        for (auto& [id, attached] : attached_) {
            if (id == spec.id)
                control = attached;
        }
        if (control == nullptr) {
            // The dialog owns the controls it makes itself; controls_ holds plain pointers to
            // these and to the attached ones alike.
            owned_.push_back(MakeControl(spec.kind));
            control = owned_.back().get();
        } else if (control->Kind() != spec.kind) {
            // A tool's own mistake, caught on its first run.
            std::fprintf(stderr, "dialog %d: control %d attached as %s, the table says %s\n",
                         resource_.resourceId, spec.id, KindName(control->Kind()), KindName(spec.kind));
            std::abort();
        }
        control->id_ = spec.id;
        control->style_ = spec.style;
        control->layout_ = spec.layout;
        control->parent_ = this;
        control->enabled_ = (spec.style & style::Disabled) == 0;
        control->visible_ = (spec.style & style::Hidden) == 0;
        // Set as a field because Edit's SetWindowText would send EN_UPDATE and EN_CHANGE to a
        // dialog that is still half built.
        control->text_ = spec.text;
        if (control->Kind() == ControlKind::Edit)
            static_cast<Edit*>(control)->readOnly_ = (spec.style & style::ReadOnly) != 0;
        controls_.push_back(control);
    }
    // Set before OnInitDialog, so that a Create call made from there returns at once instead of
    // adding the controls again.
    created_ = true;
    // The first fitting control in template order gets the focus. This comes before OnInitDialog
    // so that an override can still move it.
    for (Control* c : controls_) {
        if (TakesFocus(*c)) {
            focus_ = c;
            break;
        }
    }
    // The returned bool is not looked at; an override that wants another focus calls GotoDlgCtrl.
    OnInitDialog();
}

// Returns to its caller like any other call, so code after it still runs. A second call replaces
// the first result.
void Dialog::EndDialog(int result) {
    ended_ = true;
    result_ = result;
}

// For callers that cannot go on, such as a script whose input has run out: if OnCancel leaves the
// dialog open, it is ended here all the same.
void Dialog::CloseAsCancel() {
    OnCancel();
    if (!HasEnded())
        EndDialog(IDCANCEL);
}

// Null when no control has the id, or before Create has run. When several controls share an id,
// the first in template order is found.
Control* Dialog::GetDlgItem(int id) const {
    for (Control* c : controls_) {
        if (c->GetDlgCtrlID() == id)
            return c;
    }
    return nullptr;
}

// A null pointer or another dialog's control leaves the focus where it is.
void Dialog::GotoDlgCtrl(Control* control) {
    if (control != nullptr && control->GetParent() == this)
        focus_ = control;
}

bool Dialog::OnInitDialog() {
    return true;
}

bool Dialog::PreTranslateMessage(Msg&) {
    return false;
}

// The message map goes first, so an entry for IDOK or IDCANCEL takes the place of the built-in
// handling. The first matching entry wins and ends the search.
bool Dialog::OnCommand(int id, int code) {
    for (const MessageMapEntry& e : GetMessageMap()) {
        if (e.message == WM_COMMAND && e.code == code && e.id == id && e.command != nullptr) {
            (this->*e.command)();
            return true;
        }
    }
    // Other codes stop here, so that only a click can set off OK, Cancel or an application
    // command.
    if (code != BN_CLICKED)
        return false;
    if (id == IDOK) {
        OnOK();
        return true;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return true;
    }
    return App::Current() != nullptr && App::Current()->OnCmdMsg(static_cast<unsigned>(id));
}

// The same walk as OnCommand, but with nothing to fall back on. When no entry matches, result is
// left untouched, so the caller must set it beforehand.
bool Dialog::OnNotify(const Notify& notify, MsgLong* result) {
    for (const MessageMapEntry& e : GetMessageMap()) {
        if (e.message == WM_NOTIFY && e.code == notify.code && e.id == notify.idFrom && e.notify != nullptr) {
            (this->*e.notify)(notify, result);
            return true;
        }
    }
    return false;
}

// Unlike CloseAsCancel this does not force the end: if OnCancel keeps the dialog open, it stays
// open.
void Dialog::OnSysCommand(unsigned id) {
    if (id == SC_CLOSE)
        OnCancel();
}

bool Dialog::OnCtlColor(Control&, CtlColor*) {
    return false;
}

void Dialog::OnContextMenu(Control&) {}

std::string Dialog::GetToolTipAt(Control&, Point) {
    return {};
}

// Plays one stroke as a key down and then a character. The control's PreTranslateMessage sees each
// message before the dialog's, and true from either ends the stroke. False means that no usable
// control was found; a swallowed key still counts as taken.
bool Dialog::PressKey(int id, const KeyStroke& key) {
    Control* control = GetDlgItem(id);
    if (control == nullptr || !control->IsWindowEnabled() || !control->IsWindowVisible())
        return false;
    GotoDlgCtrl(control);
    Edit* edit = control->Kind() == ControlKind::Edit ? static_cast<Edit*>(control) : nullptr;
    Msg down{WM_KEYDOWN, key.vk, 0, key.ctrl, key.shift};
    // A swallowed key down types no character either.
    if (control->PreTranslateMessage(down) || PreTranslateMessage(down))
        return true;
    if (edit != nullptr)
        edit->OnKeyDown(down);
    // Keys that type nothing, such as Delete and the arrows, have ch 0 and send no WM_CHAR.
    if (key.ch == 0)
        return true;
    Msg ch{WM_CHAR, key.ch, 0, key.ctrl, key.shift};
    if (control->PreTranslateMessage(ch) || PreTranslateMessage(ch))
        return true;
    if (edit != nullptr)
        edit->OnChar(ch);
    return true;
}

namespace {

// Takes null as well, so a result of GetDlgItem can be passed in unchecked.
bool Usable(const Control* c) {
    return c != nullptr && c->IsWindowEnabled() && c->IsWindowVisible();
}

} // namespace

bool Dialog::Click(int id) {
    Control* c = GetDlgItem(id);
    if (!Usable(c) || (c->Kind() != ControlKind::Button && c->Kind() != ControlKind::CheckBox))
        return false;
    GotoDlgCtrl(c);
    // A CheckBox goes through this cast too, so it has to stay derived from Button.
    static_cast<Button*>(c)->Click();
    return true;
}

// The indexes are checked before anything changes, so a refused pick leaves focus and selection
// alone: with three items, {0, 3} selects nothing, not item 0. An empty list is accepted for lists
// and views, while a tree wants exactly one index.
bool Dialog::Pick(int id, const std::vector<int>& indexes) {
    Control* c = GetDlgItem(id);
    if (!Usable(c))
        return false;
    switch (c->Kind()) {
    case ControlKind::ComboBox:
    case ControlKind::ListBox: {
        // A ComboBox is handled as a ListBox here, which relies on its being derived from it.
        ListBox* list = static_cast<ListBox*>(c);
        for (int i : indexes) {
            if (i < 0 || i >= list->GetCount())
                return false;
        }
        if (indexes.size() > 1 && !list->IsMultiSelect())
            return false;
        GotoDlgCtrl(c);
        list->UserSelect(indexes);
        return true;
    }
    case ControlKind::ListView: {
        ListView* view = static_cast<ListView*>(c);
        for (int i : indexes) {
            if (i < 0 || i >= view->GetItemCount())
                return false;
        }
        if (indexes.size() > 1 && !view->IsMultiSelect())
            return false;
        GotoDlgCtrl(c);
        view->UserSelect(indexes);
        return true;
    }
    case ControlKind::TreeView: {
        TreeView* tree = static_cast<TreeView*>(c);
        // A tree index is a place in ItemsInOrder, the same order in which the script's "show"
        // numbers the items.
        std::vector<TreeView::Shown> shown = tree->ItemsInOrder();
        if (indexes.size() != 1 || indexes[0] < 0 || static_cast<size_t>(indexes[0]) >= shown.size())
            return false;
        GotoDlgCtrl(c);
        tree->SelectItem(shown[static_cast<size_t>(indexes[0])].item);
        return true;
    }
    default:
        return false;
    }
}

bool Dialog::DoubleClick(int id, int index) {
    Control* c = GetDlgItem(id);
    if (!Usable(c))
        return false;
    switch (c->Kind()) {
    case ControlKind::ComboBox:
    case ControlKind::ListBox:
        if (index < 0 || index >= static_cast<ListBox*>(c)->GetCount())
            return false;
        GotoDlgCtrl(c);
        static_cast<ListBox*>(c)->UserDoubleClick(index);
        return true;
    case ControlKind::ListView:
        if (index < 0 || index >= static_cast<ListView*>(c)->GetItemCount())
            return false;
        GotoDlgCtrl(c);
        static_cast<ListView*>(c)->UserDoubleClick(index);
        return true;
    case ControlKind::TreeView: {
        std::vector<TreeView::Shown> shown = static_cast<TreeView*>(c)->ItemsInOrder();
        if (index < 0 || static_cast<size_t>(index) >= shown.size())
            return false;
        GotoDlgCtrl(c);
        static_cast<TreeView*>(c)->UserDoubleClick(shown[static_cast<size_t>(index)].item);
        return true;
    }
    default:
        return false;
    }
}

// True means that the control was asked, not that a menu came up.
bool Dialog::ContextMenu(int id) {
    Control* c = GetDlgItem(id);
    // A disabled control gets no mouse and no keys, so no menu either.
    if (!Usable(c))
        return false;
    GotoDlgCtrl(c);
    c->OnContextMenu();
    return true;
}

// The dialog is asked first, so an override of its OnCtlColor outranks the control's own choice.
bool Dialog::GetControlColor(Control& control, CtlColor* color) {
    if (OnCtlColor(control, color))
        return true;
    return control.OnCtlColor(color);
}

// Read from the template, so a text changed on a live control does not show up here.
std::vector<std::string> AboutBox::Texts() const {
    std::vector<std::string> out;
    for (const ControlSpec& spec : GetTemplate().controls) {
        if (spec.kind == ControlKind::Static)
            out.push_back(spec.text);
    }
    return out;
}

} // namespace ui
