// Stand-in for the macOS "installer", limited to the one form the agent runs:
//   installer -pkg PACKAGE -target /
// The update package is a .deb, installed with dpkg, which refuses to put an older version over
// a newer one. dpkg skips such a package with exit status 0, so the stand-in checks afterwards
// that the package's own version is the one installed and fails when it is not; otherwise dpkg's
// exit status passes through.
#include "SystemProgram.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int NotInstalled = 1;

// "name\tversion" of a .deb or of an installed package, without the trailing newline.
std::string firstLine(std::string text)
{
    const std::string::size_type end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() != 4 || arguments[0] != "-pkg" || arguments[1].empty()
        || arguments[2] != "-target" || arguments[3] != "/") {
        std::fprintf(stderr, "usage: installer -pkg PACKAGE -target /\n");
        return 64;
    }
    const std::string& package = arguments[1];
    const std::string format = "--showformat=${Package}\t${Version}\n";
    std::string identity;
    const int read = tools::runSystemProgram("dpkg-deb", {"--show", format, "--", package}, &identity);
    identity = firstLine(identity);
    const std::string::size_type tab = identity.find('\t');
    if (read != 0 || tab == std::string::npos || tab == 0) {
        std::fprintf(stderr, "installer: cannot read the package's name and version\n");
        return read != 0 ? read : NotInstalled;
    }

    const int installed = tools::runSystemProgram("dpkg", {"--refuse-downgrade", "--install", "--", package});
    if (installed != 0)
        return installed;

    std::string now;
    tools::runSystemProgram("dpkg-query", {"--show", format, "--", identity.substr(0, tab)}, &now);
    if (firstLine(now) != identity) {
        std::fprintf(stderr, "installer: %s was not installed; installed is \"%s\"\n", identity.c_str(),
                     firstLine(now).c_str());
        return NotInstalled;
    }
    return 0;
}
