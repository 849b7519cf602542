// A build without ncurses: no terminal front end.
#include "ui/front_end.h"

namespace ui {

std::unique_ptr<Services> MakeTuiFrontEnd() {
    return nullptr;
}

} // namespace ui
