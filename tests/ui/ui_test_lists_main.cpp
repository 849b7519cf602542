// Two list dialogs one after the other as a program, for the terminal
// front end's tests.
#include "test_dialog.h"

uitest::CListsApp theApp;

int main(int argc, char** argv) {
    return ui::AppMain(argc, argv);
}
