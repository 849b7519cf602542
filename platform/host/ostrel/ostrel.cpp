// ostrel: the path-administration command (ostrel_query.h).  A user-mode
// program of the machine, linked with libostrelwin32 only.
#include "ostrel_query.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    return ostrel::Run(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
}
