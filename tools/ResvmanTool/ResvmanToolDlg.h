// CResvmanToolDlg: the key tool's one dialog.  It sends PERSISTENT RESERVE IN
// and OUT commands down one path of one multipath disk through the driver's
// pass-through request, and lists every outcome in its status and data logs.
#pragma once

#include "PrCommands.h"
#include "keyclearCustEdit.h"
#include "resource.h"

#include <windows.h>

#include <ui/dialog.h>

#include <cstdint>
#include <span>

namespace resvman {

// The about box: caption, one line of text and OK.
class CAboutDlg : public ui::AboutBox {
public:
    CAboutDlg();
};

class CResvmanToolDlg : public ui::Dialog {
public:
    CResvmanToolDlg();
    ~CResvmanToolDlg() override;

    bool OnInitDialog() override;
    void OnSysCommand(unsigned id) override;
    bool OnCtlColor(ui::Control& control, ui::CtlColor* color) override;

    void OnBnClickedExecute();
    void OnBnClickedClearPrKeys();
    void OnBnClickedGroupCheck();
    void OnCbnSelchangeCommand();

    // The commands.  With fromBoxes set, the device and path numbers come
    // from 1002 and 1003 instead of the arguments.
    void ReadKeys(bool fromBoxes, int device, int path);
    void ReadReservation(bool fromBoxes, int device, int path);
    void RegisterKey(bool fromBoxes, int device, int path);
    void ReserveDevice();
    void ClearReservation(bool fromBoxes, int device, int path);

    // What the dialog keeps between commands, for tests.
    const uint8_t* KeyStore() const { return m_keyStore; }
    CkeyclearCustEdit& KeyBox(int id);

    static constexpr ui::Color kBackground = ui::Rgb(200, 200, 100);

protected:
    std::span<const ui::MessageMapEntry> GetMessageMap() const override;

private:
    static const ui::MessageMapEntry kMessageMap[];

    // One command from the numbers' check to the logs; false when the
    // numbers were refused and nothing was sent.
    bool Run(PrCommand command, bool fromBoxes, int device, int path);
    // The eight bytes of a key row, read with ParseByte.
    void ReadKeyRow(const int* ids, uint8_t key[8]);
    void ShowKeyStore();
    void EnableRow(const int* ids, bool enable);
    void Status(const std::string& line);
    void Data(const std::string& line);

    CkeyclearCustEdit m_keyBoxes[32];
    HANDLE m_hDevice = INVALID_HANDLE_VALUE;
    // Rows C and D show it; a READ fills it.
    uint8_t m_keyStore[16] = {};
    uint8_t m_reserveKey[8] = {};
    uint8_t m_registerKey[8] = {};
    // A REGISTER ran: CLEAR carries its key, the one the path holds.
    bool m_registered = false;
    BOOL m_lastResult = FALSE;
    DWORD m_bytesReturned = 0;
    DWORD m_dumpLength = 0;
};

// The key rows' control ids, in byte order.
extern const int kRowA[8];
extern const int kRowB[8];
extern const int kRowC[8];
extern const int kRowD[8];

} // namespace resvman
