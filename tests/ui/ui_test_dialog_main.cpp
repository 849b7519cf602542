// The layer's test dialog as a program, for the terminal front end's tests.
#include "test_dialog.h"

uitest::CTestApp theApp;

int main(int argc, char** argv) {
    return ui::AppMain(argc, argv);
}
