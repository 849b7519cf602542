// The script front end: a transcript of the test dialog that uses every
// command and shows every event line.
#include "test_dialog.h"
#include "ui_fake_services.h"

#include "ui/front_end.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs the test dialog on the script front end with input; answers the
// transcript and the dialog's result.
std::string RunScript(const std::string& input, int* result = nullptr) {
    // Both streams are temporary files open for reading and writing: the script goes into one in
    // full before the dialog starts, and the transcript is collected from the other after it ends.
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // The write left the position at the end of the script, so without the rewind the front end
    // would read an empty input.
    std::rewind(in);
    std::unique_ptr<ui::Services> script = ui::MakeScriptFrontEnd(in, out);
    // Must come before DoModal, which runs on the services installed at that moment. The old ones
    // are kept so that they can be put back below.
    ui::Services* old = ui::InstallServices(script.get());
    // The app gives the name "uitest" that the box lines of the transcript carry. Its InitInstance
    // is not called here, since that would run a dialog of its own.
    uitest::CTestApp app;
    uitest::CTestDlg dialog;
    int code = dialog.DoModal();
    if (result != nullptr)
        *result = code;
    // Done before script goes out of scope at the end of the function, so the installed pointer
    // never outlives the front end it points to.
    ui::InstallServices(old);
    std::string transcript;
    // The front end wrote up to the end of this stream, so reading starts again from the front.
    // The loop appends by byte count, so a NUL in the transcript would not cut it short.
    std::rewind(out);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0)
        transcript.append(buffer, n);
    std::fclose(in);
    std::fclose(out);
    return transcript;
}

// Order matters, as each command works on what the earlier ones left. An answer line comes before
// the click that opens its dialog. Ctrl+V puts "a\b", a tab and "c" into the digits-only box,
// while typing "7x" adds just the 7. The double click on row 2 selects disk2, so the first Drop
// deletes it; with nothing selected after that, the last Drop is refused as grayed. The show after
// quit must leave no trace.
const char* const kScript = R"(# every command of the script front end
show
clipboard
settext 1001 hello "world"
show 1001
sel 1001 0 5
type 1001 Hi
key 1001 End
key 1001 Backspace
show 1013
key 1001 Ctrl+A
key 1001 Ctrl+C
clipboard
clipboard a\b	c
clipboard
key 1002 Ctrl+V
type 1002 7x
show 1002
click 1009
show 1001
show 1009
show 1012
pick 1004 "green"
show 1012
pick 1004 3
show 1004
pick 1006 1,4
show 1012
dblclick 1005 0
show 1012
pick 1007 1
show 1012
dblclick 1007 2
show 1012
pick 1008 "Port 1"
show 1008
menu 1003
menu 1007 2002
show 1012
menu 1007 2001
show 1012
menu 1007 2002
menu 1011
answer file /tmp/one.log /tmp/two.txt
click 1010
answer file cancel
click 1010
show 1005
answer box ok
click 1011
show 1012
answer box cancel
click 1011
show 1012
click 57670
syscommand 16
key 1001 F13
type 9999 x
pick 1005 7
bogus
quit
show
)";

// The "updates 4 changes 4" line counts one settext, the typed H and i, and one Backspace; moving
// the caret or the selection adds nothing. After the file dialog the selected "A.txt" is at index
// 2 instead of 0, because the two "/tmp" paths sort ahead of it and the selection stays with its
// text. A new event line or control in the dialog has to be added here too.
const char* const kTranscript = R"(
> show
dialog 200 "Layer Test"
-1 static "Name:"
-1 static "Count:"
1 button "OK"
2 button "Cancel"
1001 edit "" focus
1002 edit ""
1003 edit "Read\r\nonly" readonly
1004 combo ""
  [0] "amber"
  [1] "Blue"
  [2] "green"
  [3] "red"
1005 list ""
  [0] "A.txt"
  [1] "b.log"
  [2] "c.cab"
1006 list ""
  [0] "one"
  [1] "two"
  [2] "three"
  [3] "four"
  [4] "five"
1007 listview ""
  [0] "disk0" "2" "Active"
  [1] "disk1" "4" "Failed"
  [2] "disk2" "1" "Active"
1008 tree ""
  [0] "Host"
  [1]   "HBA 0"
  [2]     "Port 0"
  [3]     "Port 1"
  [4]   "HBA 1"
  [5] "Array"
1009 check "&Lock name"
1010 button "&Open..."
1011 button "&Ask"
1012 static "ready"
1013 static ""
1014 group "Disks"
57670 button "&Help"
> clipboard
[clipboard none]
> settext 1001 hello "world"
> show 1001
1001 edit "hello \"world\"" focus
> sel 1001 0 5
> type 1001 Hi
> key 1001 End
> key 1001 Backspace
> show 1013
1013 static "updates 4 changes 4"
> key 1001 Ctrl+A
> key 1001 Ctrl+C
> clipboard
[clipboard "Hi \"world"]
> clipboard a\b	c
> clipboard
[clipboard "a\\b\tc"]
> key 1002 Ctrl+V
> type 1002 7x
> show 1002
1002 edit "a\\b\tc7" focus
> click 1009
> show 1001
1001 edit "Hi \"world" disabled
> show 1009
1009 check "&Lock name" checked focus
> show 1012
1012 static "lock on"
> pick 1004 "green"
> show 1012
1012 static "colour green"
> pick 1004 3
> show 1004
1004 combo "red" focus
  [0] "amber"
  [1] "Blue"
  [2] "green"
  *[3] "red"
> pick 1006 1,4
> show 1012
1012 static "picks 1 4"
> dblclick 1005 0
> show 1012
1012 static "file A.txt"
> pick 1007 1
> show 1012
1012 static "disk 1 selected, mark 1"
> dblclick 1007 2
> show 1012
1012 static "disk open disk2"
> pick 1008 "Port 1"
> show 1008
1008 tree "" focus
  [0] "Host"
  [1]   "HBA 0"
  [2]     "Port 0"
  *[3]     "Port 1"
  [4]   "HBA 1"
  [5] "Array"
> menu 1003
[menu]
  199 "&Undo" grayed
  -
  768 "Cu&t" grayed
  769 "&Copy" grayed
  770 "&Paste" grayed
  771 "&Delete" grayed
  -
  177 "Select &All"
> menu 1007 2002
[menu]
  2001 "&Show"
  -
  2002 "&Drop"
> show 1012
1012 static "dropped"
> menu 1007 2001
[menu]
  2001 "&Show"
  -
  2002 "&Drop" grayed
> show 1012
1012 static "disks 2"
> menu 1007 2002
[menu]
  2001 "&Show"
  -
  2002 "&Drop" grayed
[error menu item 2002 is grayed or missing]
> menu 1011
[menu none]
> answer file /tmp/one.log /tmp/two.txt
> click 1010
[file dialog "Logs|*.log;*.txt|All files|*.*||"] -> "/tmp/one.log" "/tmp/two.txt"
> answer file cancel
> click 1010
[file dialog "Logs|*.log;*.txt|All files|*.*||"] -> cancel
> show 1005
1005 list ""
  [0] "/tmp/one.log"
  [1] "/tmp/two.txt"
  *[2] "A.txt"
  [3] "b.log"
  [4] "c.cab"
> answer box ok
> click 1011
[box okcancel,question "uitest"] "Proceed?"
> show 1012
1012 static "asked: ok"
> answer box cancel
> click 1011
[box okcancel,question "uitest"] "Proceed?"
> show 1012
1012 static "asked: cancel"
> click 57670
[box ok "uitest"] "No help is available."
> syscommand 16
[about "About uitest"]
  "uitest Version 1.0"
  "A dialog of every kind"
> key 1001 F13
[error no key "F13"]
> type 9999 x
[error no control "9999"]
> pick 1005 7
[error control 1005 has no item 7 to pick]
> bogus
[error unknown command "bogus"]
> quit
[end 2]
)";

// The whole transcript is compared as one string, so a change in order, spacing or quoting fails
// it as surely as a wrong value.
TEST(UiScript, TranscriptOfEveryCommandAndEvent) {
    // The script's first clipboard command expects "[clipboard none]", so text copied by another
    // test must not be there when it runs.
    uitest::ClipboardReset clipboard;
    int result = 0;
    std::string transcript = RunScript(kScript, &result);
    // The raw string opens with a line break, so that its first line starts at the margin;
    // substr(1) drops that one character.
    EXPECT_EQ(transcript, std::string(kTranscript).substr(1));
    EXPECT_EQ(result, ui::IDCANCEL);
}

// Input that runs out with the dialog still open ends it with 2, as quit does, while a click on OK
// ends it with 1 before the end of input is reached.
TEST(UiScript, EndOfInputClosesAsCancel) {
    int result = 0;
    // Comment lines and blank lines are skipped without an echo, so the click is the first line of
    // the transcript.
    EXPECT_EQ(RunScript("# nothing but a comment\n\nclick 1\n", &result), "> click 1\n[end 1]\n");
    EXPECT_EQ(result, ui::IDOK);
    EXPECT_EQ(RunScript("settext 1001 x\n", &result), "> settext 1001 x\n[end 2]\n");
    EXPECT_EQ(result, ui::IDCANCEL);
}

// The last case passes the length 9 by hand, because a string built from the bare literal would
// stop at its NUL after "a".
TEST(UiScript, QuoteEscapesWhatWouldBreakALine) {
    EXPECT_EQ(ui::Quote("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\\tf\"");
    EXPECT_EQ(ui::Quote(""), "\"\"");
    // Whole, past a NUL; control bytes and those above 0x7E as \xNN.
    EXPECT_EQ(ui::Quote(std::string("a\0b\x1b\x7f\xc3\xa9~ ", 9)), "\"a\\x00b\\x1B\\x7F\\xC3\\xA9~ \"");
}

// The length 17 counts "settext 1001 " (13), then a, NUL, b and the escape byte. The literal is
// split there because the c that follows is a hex digit and would be taken into \x1b. In the
// quoted item \x65 is "e" and takes just two digits, so the d after it stays a letter and "red" is
// picked.
TEST(UiScript, TranscriptCarriesEveryByteEscaped) {
    // A NUL, an escape and a two-byte character typed into a line; the
    // transcript's \xNN is read back in a quoted item text.
    const std::string script = std::string("settext 1001 a\0b\x1b", 17) + "c\xc3\xa9\nshow 1001\n" +
                               "pick 1004 \"r\\x65d\"\nshow 1012\n";
    EXPECT_EQ(RunScript(script), "> settext 1001 a\\x00b\\x1Bc\\xC3\\xA9\n"
                                 "> show 1001\n"
                                 "1001 edit \"a\\x00b\\x1Bc\\xC3\\xA9\" focus\n"
                                 "> pick 1004 \"r\\x65d\"\n"
                                 "> show 1012\n"
                                 "1012 static \"colour red\"\n"
                                 "[end 2]\n");
}

TEST(UiScript, NumberThatDoesNotFitItsFieldIsRefusedWithItsLine) {
    // Each would wrap onto a number that works: control 1 (OK), item 0,
    // position 0, system command 16 (About), menu command 2002 (Drop).
    const std::string script = "# the numbers of the lines count this one\n"
                               "click 4294967297\n"
                               "pick 1004 4294967296\n"
                               "sel 1001 0 4294967296\n"
                               "\n"
                               "syscommand 4294967312\n"
                               "syscommand -1\n"
                               "menu 1007 4294969298\n"
                               "pick 1006 1,4294967300\n"
                               "dblclick 1007 -4294967294\n"
                               "click 99999999999999999999\n"
                               "show 1012\n";
    // Control ids, item indexes and positions are held to the signed range, commands to the
    // unsigned one, which is why a command of -1 is refused as well.
    const char* const kInt = " (-2147483648 to 2147483647)]\n";
    const char* const kUnsigned = " (0 to 4294967295)]\n";
    int result = 0;
    // The closing show still reads "ready": the valid 1 in "1,4294967300" was not picked before
    // the bad number was found, since that would have left "picks 1" there.
    EXPECT_EQ(RunScript(script, &result),
              std::string("> click 4294967297\n") + "[error line 2: 4294967297 does not fit a control id" +
                  kInt + "> pick 1004 4294967296\n" + "[error line 3: 4294967296 does not fit an item index" +
                  kInt + "> sel 1001 0 4294967296\n" + "[error line 4: 4294967296 does not fit a position" +
                  kInt + "> syscommand 4294967312\n" + "[error line 6: 4294967312 does not fit a command" +
                  kUnsigned + "> syscommand -1\n" + "[error line 7: -1 does not fit a command" + kUnsigned +
                  "> menu 1007 4294969298\n" + "[error line 8: 4294969298 does not fit a command" +
                  kUnsigned + "> pick 1006 1,4294967300\n" +
                  "[error line 9: 4294967300 does not fit an item index" + kInt +
                  "> dblclick 1007 -4294967294\n" + "[error line 10: -4294967294 does not fit an item index" +
                  kInt + "> click 99999999999999999999\n" +
                  "[error line 11: 99999999999999999999 does not fit a control id" + kInt + "> show 1012\n" +
                  "1012 static \"ready\"\n" + "[end 2]\n");
    // Had 4294967297 wrapped to 1, the first click would have pressed OK and the result would be
    // IDOK.
    EXPECT_EQ(result, ui::IDCANCEL);
}

} // namespace
