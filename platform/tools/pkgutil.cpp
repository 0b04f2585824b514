// Stand-in for the macOS "pkgutil", limited to the one form the agent runs:
//   pkgutil --payload-files PACKAGE
// On Linux the update package is a .deb: listing its contents (dpkg-deb --contents) proves that
// the archive can be read; the exit status passes through.
#include "SystemProgram.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() != 2 || arguments[0] != "--payload-files" || arguments[1].empty()) {
        std::fprintf(stderr, "usage: pkgutil --payload-files PACKAGE\n");
        return 64;
    }
    // "--" keeps a package name that starts with "-" from being read as an option.
    return tools::runSystemProgram("dpkg-deb", {"--contents", "--", arguments[1]});
}
