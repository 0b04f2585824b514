// Stand-in for the macOS "installer", limited to the one form the agent runs:
//   installer -pkg PACKAGE -target /
// The update package is a .deb, installed with dpkg; the exit status passes through.
#include "SystemProgram.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() != 4 || arguments[0] != "-pkg" || arguments[1].empty()
        || arguments[2] != "-target" || arguments[3] != "/") {
        std::fprintf(stderr, "usage: installer -pkg PACKAGE -target /\n");
        return 64;
    }
    return tools::runSystemProgram("dpkg", {"--install", "--", arguments[1]});
}
