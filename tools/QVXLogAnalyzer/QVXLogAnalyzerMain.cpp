#include "QVXLogAnalyzer.h"

// The one application object.
qvxlog::CQVXLogAnalyzerApp theApp;

int main(int argc, char** argv) {
    return ui::AppMain(argc, argv);
}
