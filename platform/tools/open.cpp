// Stand-in for the macOS "open URL": hands an http or https URL to the desktop's opener
// (xdg-open). Anything else is refused, since the opener would also start programs and
// open local files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* Opener = "/usr/bin/xdg-open";

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

bool isWebUrl(std::string_view url)
{
    std::string_view rest;
    if (startsWithIgnoringCase(url, "https://"))
        rest = url.substr(8);
    else if (startsWithIgnoringCase(url, "http://"))
        rest = url.substr(7);
    else
        return false;
    if (rest.empty() || rest.front() == '/')
        return false;
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: open URL\n");
        return 2;
    }
    if (!isWebUrl(argv[1])) {
        std::fprintf(stderr, "open: only http and https URLs are opened\n");
        return 2;
    }
    char* const args[] = {const_cast<char*>("xdg-open"), argv[1], nullptr};
    execv(Opener, args);
    std::fprintf(stderr, "open: cannot run %s: %s\n", Opener, std::strerror(errno));
    return 127;
}
