/*
 * Lays out the key tool's dialog, sends its persistent-reservation commands to the driver and logs
 * what came back. Execute lets the numbers come from the boxes, while the group button walks a
 * range of devices and passes the numbers itself. Both end in Run, which checks the numbers, picks
 * the key, makes one blocking driver call and writes both logs. The keys last sent stay in the
 * dialog, because a later CLEAR takes its key from them and not from a box. The device handle is
 * opened once in OnInitDialog and closed in the destructor.
 */
#include "ResvmanToolDlg.h"

#include "SystemMessage.h"

#include <ui/services.h>

#include <cstdlib>
#include <cstring>

namespace resvman {

// Row A holds the key for RESERVE and row B the one for REGISTER; rows C and D show bytes 0 to 7
// and 8 to 15 of the key store. The position in each array is the byte's position in the key, so
// the order of the ids matters.
const int kRowA[8] = {IDC_RESERVE_KEY0, IDC_RESERVE_KEY1, IDC_RESERVE_KEY2, IDC_RESERVE_KEY3,
                      IDC_RESERVE_KEY4, IDC_RESERVE_KEY5, IDC_RESERVE_KEY6, IDC_RESERVE_KEY7};
const int kRowB[8] = {IDC_REGISTER_KEY0, IDC_REGISTER_KEY1, IDC_REGISTER_KEY2, IDC_REGISTER_KEY3,
                      IDC_REGISTER_KEY4, IDC_REGISTER_KEY5, IDC_REGISTER_KEY6, IDC_REGISTER_KEY7};
const int kRowC[8] = {IDC_READ_KEY0, IDC_READ_KEY1, IDC_READ_KEY2, IDC_READ_KEY3,
                      IDC_READ_KEY4, IDC_READ_KEY5, IDC_READ_KEY6, IDC_READ_KEY7};
const int kRowD[8] = {IDC_READ_KEY8,  IDC_READ_KEY9,  IDC_READ_KEY10, IDC_READ_KEY11,
                      IDC_READ_KEY12, IDC_READ_KEY13, IDC_READ_KEY14, IDC_READ_KEY15};

namespace {

constexpr const char* kDeviceName = "\\\\.\\Ostrel";
// The order is fixed: the list index of a name is the case number in OnBnClickedExecute and
// OnCbnSelchangeCommand, so a new or moved name needs both switches changed.
constexpr const char* kCommandNames[] = {"Read Persistent Reservation or Registraion Key", "Read Reservation",
                                         "Register Device", "Reserve Device", "Clear Reservation"};
constexpr const char* kBadNumbers = "Please enter a valid value for Device Number and Path Number above.";
constexpr const char* kNumbersLine = "               Device Number: %d Path Number: %d";
constexpr const char* kUnderline = "               ====================";
constexpr const char* kColumnHeader = "00  01  02  03  04  05  06  07   08  09  0A  0B  0C  0D  0E  0F";
constexpr const char* kDashLine = "-------------------------------------------------------------------------";
constexpr const char* kHashLine = "#################################### ";
constexpr unsigned kMaxDevice = 5000;
constexpr unsigned kMaxPath = 32;
// The buffer the system's message text is formed in.
constexpr size_t kMessageRoom = 80;

// ---------------------------------------------------------------------------
// The dialog resource.  Terminal cells: 100 columns, 40 rows.

using ui::ControlKind;
using ui::ControlSpec;
namespace style = ui::style;

// The last four numbers are row, column, height and width, in the order ui::Layout takes them. All
// are plain ints, so a swapped pair still compiles and only shows on the screen.
ControlSpec Spec(int id, ControlKind kind, const std::string& text, unsigned flags, int row, int column,
                 int height, int width) {
    return ControlSpec{id, kind, text, flags, ui::Layout{row, column, height, width}};
}

// Key boxes: 8 a row, from column 46, 6 apart; one line each (an underlined
// field, no frame), so that four rows fit.  Five cells hold a byte with its
// prefix ("0xA5") and the caret after it.
void AddKeyRow(std::vector<ControlSpec>* controls, const int* ids, int row, unsigned flags) {
    // The eighth box starts at 46 + 6 * 7 = 88 and ends before column 93, inside the dialog's 100
    // columns.
    for (int i = 0; i < 8; ++i) {
        // The second box of rows A, B and D is a multi-line edit in the resource.
        const unsigned extra = (i == 1 && ids != kRowC) ? style::MultiLine : 0;
        controls->push_back(Spec(ids[i], ControlKind::Edit, "", flags | extra, row, 46 + 6 * i, 1, 5));
    }
}

// Row 0 is the front end's caption bar.  The logs are stacked, each wide
// enough for a whole dump line, and the status log tall enough to show a
// command's outcome lines whole.
ui::DialogTemplate MainTemplate() {
    ui::DialogTemplate t;
    t.resourceId = IDD_RESVMANTOOL_DIALOG;
    t.caption = "Ostrel PR Tool";
    t.height = 40;
    t.width = 100;
    auto& c = t.controls;
    const unsigned none = 0;
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static,
                     "Please execute \"lanectl query device\"  to get the Device Number and Path Number)",
                     none, 1, 2, 1, 96));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::GroupBox,
                     "Single Step Operation (Incase if you need to know the PR key on a device)", none, 2, 1,
                     11, 98));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "Enter Device Number:", none, 3, 3, 1, 20));
    c.push_back(Spec(IDC_DEVICE, ControlKind::Edit, "", style::Number, 3, 24, 1, 8));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "Enter Path Number:", none, 3, 36, 1, 18));
    c.push_back(Spec(IDC_PATH, ControlKind::Edit, "", none, 3, 55, 1, 6));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "Select PR Command:", none, 5, 3, 1, 19));
    c.push_back(Spec(IDC_COMMAND, ControlKind::ComboBox, "", none, 5, 24, 1, 52));
    c.push_back(Spec(IDC_EXECUTE, ControlKind::Button, "Execute", none, 5, 80, 1, 11));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "Enter Reservation and Registration Keys:", none, 7,
                     3, 1, 42));
    AddKeyRow(&c, kRowA, 7, none);
    AddKeyRow(&c, kRowB, 8, none);
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "Reading Reservation and Registration Keys:", none,
                     10, 3, 1, 42));
    AddKeyRow(&c, kRowC, 10, style::ReadOnly);
    AddKeyRow(&c, kRowD, 11, style::ReadOnly);

    c.push_back(Spec(ui::IDC_STATIC, ControlKind::GroupBox, "Group Operation", none, 13, 1, 5, 98));
    c.push_back(Spec(IDC_GROUP_CHECK, ControlKind::CheckBox,
                     "Clear Persistent Reserve for a group of devices below", none, 14, 3, 1, 60));
    c.push_back(
        Spec(ui::IDC_STATIC, ControlKind::Static, "Starting from device number:", none, 16, 3, 1, 28));
    c.push_back(Spec(IDC_GROUP_FIRST, ControlKind::Edit, "", style::Number, 16, 32, 1, 6));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "to", none, 16, 40, 1, 2));
    c.push_back(Spec(IDC_GROUP_LAST, ControlKind::Edit, "", style::Number, 16, 44, 1, 6));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "Enter Path Number:", none, 16, 52, 1, 18));
    c.push_back(Spec(IDC_GROUP_PATH, ControlKind::Edit, "", none, 16, 71, 1, 4));
    c.push_back(Spec(IDC_CLEAR_PR_KEYS, ControlKind::Button, "CLEAR PR KEYS", none, 16, 79, 1, 17));

    c.push_back(Spec(ui::IDC_STATIC, ControlKind::GroupBox, "Data Output Log", none, 18, 1, 10, 98));
    // The list sits inside the frame of the group box above: the frame covers rows 18 to 27, the
    // list rows 19 to 26. The positions are absolute, so a change of height here means moving
    // everything below. A dump line needs at most 64 of the 96 columns.
    c.push_back(Spec(IDC_DATA_LOG, ControlKind::ListBox, "", none, 19, 2, 8, 96));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::GroupBox, "Status Information", none, 28, 1, 11, 98));
    c.push_back(Spec(IDC_STATUS_LOG, ControlKind::ListBox, "", none, 29, 2, 9, 96));
    c.push_back(Spec(ui::IDCANCEL, ControlKind::Button, "Cancel", none, 39, 74, 1, 10));
    c.push_back(Spec(static_cast<int>(ui::ID_HELP), ControlKind::Button, "&Help", none, 39, 88, 1, 8));
    return t;
}

// The numbers a command may be sent with; compared unsigned, so that a
// negative number counts as large.
bool NumbersAllowed(int device, int path) {
    // Both limits are themselves allowed, and so is 0, which an empty box yields. The -1 that
    // ReadNumber returns for an oversized number becomes 4294967295 and fails.
    return static_cast<unsigned>(device) <= kMaxDevice && static_cast<unsigned>(path) <= kMaxPath;
}

ui::DialogTemplate AboutTemplate() {
    ui::DialogTemplate t;
    t.resourceId = IDD_ABOUTBOX;
    t.caption = "About Ostrel PR Tool";
    t.height = 7;
    t.width = 40;
    t.controls.push_back(
        Spec(ui::IDC_STATIC, ControlKind::Static, "Resvman Tool Version 2.0", 0, 1, 3, 1, 30));
    t.controls.push_back(Spec(ui::IDOK, ControlKind::Button, "OK", 0, 4, 15, 1, 8));
    return t;
}

// A number box's decimal text as the dialog reads it: empty is 0, and what
// does not fit 32 bits counts as large.
int ReadNumber(const ui::Control* box) {
    if (box == nullptr)
        return 0;
    const std::string text = box->GetWindowText();
    // Reading stops at the first character that is no digit, and text without a number gives 0. A
    // number too long even for 64 bits comes back as the largest or smallest long long, which the
    // range test below catches.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < INT32_MIN || value > UINT32_MAX)
        return -1;
    // Numbers above INT32_MAX wrap to negative ones: 3000000000 becomes -1294967296, which
    // NumbersAllowed then refuses.
    return static_cast<int>(static_cast<uint32_t>(value));
}

} // namespace

// ---------------------------------------------------------------------------

CAboutDlg::CAboutDlg() : ui::AboutBox(AboutTemplate()) {}

// Ties each control's notification to its handler; GetMessageMap hands the table to the base
// class. A new button needs an entry here as well as one in MainTemplate.
const ui::MessageMapEntry CResvmanToolDlg::kMessageMap[] = {
    ui::OnControl(ui::BN_CLICKED, IDC_EXECUTE, &CResvmanToolDlg::OnBnClickedExecute),
    ui::OnControl(ui::BN_CLICKED, IDC_CLEAR_PR_KEYS, &CResvmanToolDlg::OnBnClickedClearPrKeys),
    ui::OnControl(ui::BN_CLICKED, IDC_GROUP_CHECK, &CResvmanToolDlg::OnBnClickedGroupCheck),
    ui::OnControl(ui::CBN_SELCHANGE, IDC_COMMAND, &CResvmanToolDlg::OnCbnSelchangeCommand),
};

std::span<const ui::MessageMapEntry> CResvmanToolDlg::GetMessageMap() const {
    return kMessageMap;
}

// Attach puts the dialog's own edit objects behind the 32 key box ids, row after row: kRowB[3]
// gets m_keyBoxes[8 * 1 + 3], element 11. The cast in KeyBox depends on it.
CResvmanToolDlg::CResvmanToolDlg() : ui::Dialog(MainTemplate()) {
    const int* rows[] = {kRowA, kRowB, kRowC, kRowD};
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < 8; ++i)
            Attach(rows[r][i], m_keyBoxes[8 * r + i]);
    }
}

CResvmanToolDlg::~CResvmanToolDlg() {
    // The handle keeps this value when the dialog was never shown or the open failed, and then
    // there is nothing to close.
    if (m_hDevice != INVALID_HANDLE_VALUE)
        CloseHandle(m_hDevice);
}

// Valid only for the ids in rows A to D. The cast is unchecked, so the id of another control would
// yield a reference to the wrong type.
CkeyclearCustEdit& CResvmanToolDlg::KeyBox(int id) {
    return *static_cast<CkeyclearCustEdit*>(GetDlgItem(id));
}

bool CResvmanToolDlg::OnInitDialog() {
    ui::Dialog::OnInitDialog();
    ui::PopupMenu& menu = GetSystemMenu();
    menu.AppendMenu(ui::MF_SEPARATOR);
    menu.AppendMenu(ui::MF_STRING, ui::IDM_ABOUTBOX, "&About Resvman Tool...");

    // Opened without the overlapped flag, so each DeviceIoControl in Run blocks until the request
    // is done. Sharing for read and write lets other programs hold the device open at the same
    // time.
    m_hDevice = CreateFileA(kDeviceName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        // Without the control device the command list stays empty; say why.
        Status(Format("Error opening %s. Error: %d\n", kDeviceName, static_cast<int>(GetLastError())));
        return true;
    }
    // Matches the group check box, which starts unchecked; OnBnClickedGroupCheck switches these
    // boxes from then on.
    for (int id : {IDC_GROUP_FIRST, IDC_GROUP_LAST, IDC_GROUP_PATH})
        GetDlgItem(id)->EnableWindow(false);
    auto* commands = static_cast<ui::ComboBox*>(GetDlgItem(IDC_COMMAND));
    for (const char* name : kCommandNames)
        commands->AddString(name);
    return true;
}

void CResvmanToolDlg::OnSysCommand(unsigned id) {
    if (id == ui::IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    ui::Dialog::OnSysCommand(id);
}

bool CResvmanToolDlg::OnCtlColor(ui::Control&, ui::CtlColor* color) {
    // Every control on the dialog's own colour; the key boxes' looks stay unseen.
    color->background = kBackground;
    return true;
}

// The zeros are placeholders: with fromBoxes set, Run overwrites them with the numbers in the
// boxes. With no command selected, the default case sends nothing.
void CResvmanToolDlg::OnBnClickedExecute() {
    switch (static_cast<ui::ComboBox*>(GetDlgItem(IDC_COMMAND))->GetCurSel()) {
    case 0:
        ReadKeys(true, 0, 0);
        break;
    case 1:
        ReadReservation(true, 0, 0);
        break;
    case 2:
        RegisterKey(true, 0, 0);
        break;
    case 3:
        ReserveDevice();
        break;
    case 4:
        ClearReservation(true, 0, 0);
        break;
    default:
        break;
    }
}

void CResvmanToolDlg::OnBnClickedClearPrKeys() {
    // The range is held in long long so that ++device cannot overflow when the last number is
    // INT32_MAX. When the first number is larger than the last, the loop does not run at all.
    const long long first = ReadNumber(GetDlgItem(IDC_GROUP_FIRST));
    const long long last = ReadNumber(GetDlgItem(IDC_GROUP_LAST));
    const int path = ReadNumber(GetDlgItem(IDC_GROUP_PATH));
    bool refused = false;
    for (long long device = first; device <= last; ++device) {
        const int number = static_cast<int>(device);
        // A device the numbers do not allow is passed by: one message for
        // the operation, not one for each of its three commands.
        if (!NumbersAllowed(number, path)) {
            refused = true;
            continue;
        }
        // The order matters. The read logs who holds the reservation before it goes, and REGISTER
        // has to precede CLEAR, because a device accepts a CLEAR only from a registered path and
        // with the registered key. Devices 3 to 5 thus get nine commands.
        ReadReservation(false, number, path);
        ui::Sleep(1);
        RegisterKey(false, number, path);
        ui::Sleep(1);
        ClearReservation(false, number, path);
        ui::Sleep(1);
    }
    if (refused)
        ui::MessageBox(kBadNumbers);
}

// Swaps the two ways of working: the group boxes are enabled exactly when the single-device boxes
// and row A are not. Row B is left alone, because the group operation reads its registration key
// from there too.
void CResvmanToolDlg::OnBnClickedGroupCheck() {
    const bool group = static_cast<ui::CheckBox*>(GetDlgItem(IDC_GROUP_CHECK))->GetCheck();
    for (int id : {IDC_GROUP_FIRST, IDC_GROUP_LAST, IDC_GROUP_PATH})
        GetDlgItem(id)->EnableWindow(group);
    for (int id : {IDC_DEVICE, IDC_PATH, IDC_COMMAND})
        GetDlgItem(id)->EnableWindow(!group);
    EnableRow(kRowA, !group);
}

// Only REGISTER and RESERVE read a key row, so only they switch rows: each enables its own and
// disables the other's. The two reads need no key and CLEAR uses a stored one, so they leave the
// rows as they are.
void CResvmanToolDlg::OnCbnSelchangeCommand() {
    switch (static_cast<ui::ComboBox*>(GetDlgItem(IDC_COMMAND))->GetCurSel()) {
    case 0:
    case 1:
    case 4:
        break;
    case 2:
        EnableRow(kRowA, false);
        EnableRow(kRowB, true);
        break;
    case 3:
        EnableRow(kRowB, false);
        EnableRow(kRowA, true);
        break;
    default:
        ui::MessageBox("Invalid selection");
        break;
    }
}

void CResvmanToolDlg::ReadKeys(bool fromBoxes, int device, int path) {
    Run(PrCommand::ReadKeys, fromBoxes, device, path);
}

void CResvmanToolDlg::ReadReservation(bool fromBoxes, int device, int path) {
    Run(PrCommand::ReadReservation, fromBoxes, device, path);
}

void CResvmanToolDlg::RegisterKey(bool fromBoxes, int device, int path) {
    Run(PrCommand::Register, fromBoxes, device, path);
}

// Takes no arguments because RESERVE is not part of the group operation; its numbers come from the
// boxes.
void CResvmanToolDlg::ReserveDevice() {
    Run(PrCommand::Reserve, true, 0, 0);
}

void CResvmanToolDlg::ClearReservation(bool fromBoxes, int device, int path) {
    Run(PrCommand::Clear, fromBoxes, device, path);
}

// Both logs are written whether the driver call succeeds or not. A result of true means only that
// the request was issued, not that the device accepted it; that is known from m_lastResult and the
// SCSI status.
bool CResvmanToolDlg::Run(PrCommand command, bool fromBoxes, int device, int path) {
    if (fromBoxes) {
        device = ReadNumber(GetDlgItem(IDC_DEVICE));
        path = ReadNumber(GetDlgItem(IDC_PATH));
    }
    // The group loop filters its numbers with the same test beforehand, so this message comes up
    // only for numbers typed into the single-device boxes.
    if (!NumbersAllowed(device, path)) {
        ui::MessageBox(kBadNumbers);
        GotoDlgCtrl(GetDlgItem(IDC_DEVICE));
        return false;
    }

    // Stays zero for the two reads, whose requests carry no parameter list.
    uint8_t key[8] = {};
    if (command == PrCommand::Register) {
        // The keys sent are kept apart from what rows C and D show, so that
        // a READ RESERVATION leaves row C as the last READ KEYS left it.
        ReadKeyRow(kRowB, key);
        std::memcpy(m_registerKey, key, 8);
        // From here on CLEAR sends the registered key and no longer the one from RESERVE; nothing
        // sets the flag back while the dialog lives.
        m_registered = true;
    } else if (command == PrCommand::Reserve) {
        ReadKeyRow(kRowA, key);
        // Kept for a CLEAR that follows without a REGISTER. Before either command has run, CLEAR
        // sends eight zero bytes.
        std::memcpy(m_reserveKey, key, 8);
    } else if (command == PrCommand::Clear) {
        // A device clears only for the key registered through the path.
        std::memcpy(key, m_registered ? m_registerKey : m_reserveKey, 8);
    }

    PS_PASSTHRU_REQUEST request;
    BuildPrRequest(command, device, path, key, &request);
    m_dumpLength = PrReplyLength(command);
    m_bytesReturned = 0;
    // The whole record goes in, but the reply is written over its block only, so the device number
    // and path slot in front stay as they were sent.
    m_lastResult = DeviceIoControl(m_hDevice, PS_WINDOWS_PASSTHRU, &request, sizeof(request), &request.block,
                                   m_dumpLength, &m_bytesReturned, nullptr);
    // Fetched at once, because the calls that write the logs could replace the thread's last
    // error.
    const DWORD error = m_lastResult ? ERROR_SUCCESS : GetLastError();
    // Refers to the block the driver has just written, so the status and transfer length logged
    // below are the returned ones.
    const DD_SCSI_PASS_THROUGH& reply = request.block.spt;

    // The status log.
    switch (command) {
    case PrCommand::ReadKeys:
        Status("** READ PERSISTENT RESERVATION and REGISTRATIONS KEYS ** ");
        Status("  ");
        break;
    case PrCommand::ReadReservation:
        Status("** READ RESERVATION PERSISTENT RESERVE IN  ** ");
        break;
    case PrCommand::Register:
        Status("** REGISTER DEVICE ** ");
        break;
    case PrCommand::Reserve:
        Status("** RESERVE DEVICE ** ");
        break;
    case PrCommand::Clear:
        Status("** CLEAR RESERVATION **");
        break;
    }
    Status(Format(kNumbersLine, device, path));
    // Success has two levels. The driver call can go through while the device still refuses the
    // command: SCSI status 18h, a reservation conflict, is logged here without the success line.
    if (m_lastResult) {
        Status(Format("Scsi status: %02Xh, Bytes returned: %Xh, ", reply.ScsiStatus,
                      static_cast<unsigned>(m_bytesReturned)));
        Status(Format("Data buffer length: %Xh\n\n\n", static_cast<unsigned>(reply.DataTransferLength)));
        if (reply.ScsiStatus == 0)
            Status("Command Completed Successfully ");
    } else {
        // The bare error code is listed for the OUT commands only; a failed read shows just the
        // system's text, if there is one.
        if (IsPrOut(command))
            Status(Format("Error: %d  ", static_cast<int>(error)));
        std::string text;
        if (SystemMessageText(error, kMessageRoom, &text))
            Status(Format("%s\n", text.c_str()));
    }
    Status(kHashLine);
    Status(" ");

    // The data log.
    switch (command) {
    case PrCommand::ReadKeys:
        Data("** READ PERSISTENT RESERVATION and REGISTRATIONS KEYS ** ");
        Data(kUnderline);
        break;
    case PrCommand::ReadReservation:
        Data("**   READ RESERVATION (PERSISTENT RESERVE IN) ** ");
        Data(kUnderline);
        break;
    case PrCommand::Register:
        Data("            REGISTER RESERVATION (PERSISTENT RESERVE OUT):");
        Data(" ");
        Data(Format(kNumbersLine, device, path));
        Data(kUnderline);
        break;
    case PrCommand::Reserve:
        Data("            RESERVE RESERVATION (PERSISTENT RESERVE OUT):");
        Data(kUnderline);
        break;
    case PrCommand::Clear:
        Data("**     CLEAR RESERVATION (PERSISTENT RESERVE OUT)  **");
        Data(" ");
        break;
    }
    Data(kColumnHeader);
    Data(" ");
    Data(kDashLine);
    Data(" ");
    // The dump stays inside the tool's own block whatever the reply says.
    static_assert(DD_PASSTHRU_DATA_OFFSET + kPrInReplyLength <= sizeof(DD_PASSTHRU_BLOCK));
    // The dump starts at the data area but runs for the full reply length, not for
    // m_bytesReturned. That is why the assertion above adds the data offset to the longer of the
    // two lengths.
    for (const std::string& line : DumpLines(request.block.data, m_dumpLength))
        Data(line);
    Data(kHashLine);
    Data(" ");

    if (command == PrCommand::ReadKeys || command == PrCommand::ReadReservation) {
        // Both replies start with an 8-byte header, the generation and the additional length, and
        // the first key follows at byte 8. READ KEYS fills both rows: row C shows the header, row
        // D the first key. READ RESERVATION replaces only row D, with the reservation key.
        if (command == PrCommand::ReadKeys)
            std::memcpy(m_keyStore, request.block.data, 16);
        else
            std::memcpy(m_keyStore + 8, request.block.data + 8, 8);
        ShowKeyStore();
    }
    return true;
}

void CResvmanToolDlg::ReadKeyRow(const int* ids, uint8_t key[8]) {
    // The first box becomes key[0], the byte sent first, so a key reads from left to right as it
    // travels to the device.
    for (int i = 0; i < 8; ++i)
        key[i] = static_cast<uint8_t>(ParseByte(KeyBox(ids[i])));
}

void CResvmanToolDlg::ShowKeyStore() {
    for (int i = 0; i < 8; ++i) {
        SetByteValue(KeyBox(kRowC[i]), m_keyStore[i], true);
        SetByteValue(KeyBox(kRowD[i]), m_keyStore[8 + i], true);
    }
}

// Expects one of the four row arrays: eight ids are read from the pointer, with no length to check
// against.
void CResvmanToolDlg::EnableRow(const int* ids, bool enable) {
    for (int i = 0; i < 8; ++i)
        GetDlgItem(ids[i])->EnableWindow(enable);
}

// Lines are only appended, so the log keeps the outcome of earlier commands while the dialog is
// open.
void CResvmanToolDlg::Status(const std::string& line) {
    static_cast<ui::ListBox*>(GetDlgItem(IDC_STATUS_LOG))->AddString(line);
}

void CResvmanToolDlg::Data(const std::string& line) {
    static_cast<ui::ListBox*>(GetDlgItem(IDC_DATA_LOG))->AddString(line);
}

} // namespace resvman
