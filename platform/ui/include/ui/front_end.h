// The two front ends: "script" (commands on standard input, a transcript on
// standard output; tests and scripted use) and "tui" (the terminal, for
// people).  Each is the Services of the program that runs it.
#pragma once

#include "ui/services.h"

#include <cstdio>
#include <memory>
#include <string>

namespace ui {

// The script front end reading commands from in and writing the transcript
// to out.  Commands, one a line ("#" starts a comment; the end of input
// closes the dialog as Cancel):
//   show [ID], settext ID TEXT, type ID TEXT, key ID NAME, sel ID START END,
//   click ID, pick ID INDEX|"TEXT"|I,J,..., dblclick ID INDEX, menu ID [COMMAND],
//   syscommand N, clipboard [TEXT], answer file PATH...|cancel,
//   answer box ok|cancel, quit.
// `writeError`, when given, receives the errno of the first transcript write
// that failed, and stays as it was while every write succeeds.
std::unique_ptr<Services> MakeScriptFrontEnd(std::FILE* in, std::FILE* out, int* writeError = nullptr);

// The terminal front end; nullptr when this build has none.
std::unique_ptr<Services> MakeTuiFrontEnd();

// A text in the transcript's quotes, whole: \n, \r, \t, \" and \\ escaped,
// and every other byte below 0x20 or above 0x7E as \xNN.
std::string Quote(const std::string& text);

} // namespace ui
