#include "fcportview.h"

// The one application object.
fcportview::CfcportviewApp theApp;

int main(int argc, char** argv) {
    return ui::AppMain(argc, argv);
}
