/*
 * Builds the client's upgrade request and judges the server's answer, working on text in memory
 * with no socket and no stored state. A key from newKey goes into request; once headEnd reports a
 * complete head, that head and the same key go to check. There acceptFor recomputes the value the
 * server had to derive from the key, so the caller must keep the key until the answer arrives.
 */
#include "ws_handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace wshandshake {

namespace {

constexpr std::string_view AcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view HeadTerminator = "\r\n\r\n";
constexpr size_t KeyBytes = 16;

std::string base64(const unsigned char* bytes, size_t length)
{
    // Base 64 turns each started group of 3 bytes into 4 characters: 16 bytes give 24, a 20-byte
    // digest gives 28. EVP_EncodeBlock also writes a NUL, which lands on the string's own
    // terminator.
    std::string text(4 * ((length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(length));
    text.resize(static_cast<size_t>(std::max(written, 0)));
    return text;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The casts are needed because std::tolower is undefined for a negative char other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The value of the first header called `name`, if there is one.
std::optional<std::string_view> header(std::string_view head, std::string_view name)
{
    // Starting at the first line break skips the status line. The result is a view into head,
    // valid only as long as that text.
    size_t line = head.find("\r\n");
    while (line != std::string_view::npos && line + 2 < head.size()) {
        const size_t start = line + 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view text = head.substr(start, end == std::string_view::npos ? end : end - start);
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(trimmed(text.substr(0, colon)), name))
            return trimmed(text.substr(colon + 1));
        line = end;
    }
    return std::nullopt;
}

// Whether the comma-separated list holds `token` (case does not matter).
bool listHolds(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        const size_t comma = list.find(',');
        // With no comma left, substr takes the whole rest. "keep-alive, Upgrade" is compared as
        // "keep-alive", then as "Upgrade".
        if (equalsIgnoringCase(trimmed(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

std::string newKey()
{
    unsigned char bytes[KeyBytes];
    // An empty key tells the caller that no random bytes could be had.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    return base64(bytes, sizeof bytes);
}

std::string acceptFor(std::string_view key)
{
    // The key is hashed as its base 64 text, not as the bytes it encodes.
    std::string text(key);
    text.append(AcceptGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(digest, sizeof digest);
}

std::string request(std::string_view host, std::string_view key, std::string_view protocol)
{
    std::string text;
    text.append("GET / HTTP/1.1\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nHost: ").append(host);
    text.append("\r\nOrigin: http://").append(host);
    text.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ").append(key);
    text.append("\r\nSec-WebSocket-Protocol: ").append(protocol);
    text.append("\r\nSec-WebSocket-Version: 13\r\n\r\n");
    return text;
}

size_t headEnd(std::string_view received)
{
    // "HTTP/1.1 101\r\n\r\n" has its terminator at 12 and gives 16; whatever follows belongs to
    // the WebSocket stream.
    const size_t at = received.find(HeadTerminator);
    return at == std::string_view::npos ? 0 : at + HeadTerminator.size();
}

const char* check(std::string_view head, std::string_view key, std::string_view protocol)
{
    const std::string_view status = head.substr(0, head.find("\r\n"));
    // In "HTTP/1.1 101 Switching Protocols" the space is at 8, the code at 9 to 11, and index 12
    // must be a space or past the end, so "1010" is refused.
    const size_t space = status.find(' ');
    if (status.substr(0, 5) != "HTTP/" || space == std::string_view::npos || status.substr(space + 1, 3) != "101"
        || (status.size() > space + 4 && status[space + 4] != ' '))
        return "HS: ws upgrade response not 101";
    const auto upgrade = header(head, "Upgrade");
    if (!upgrade || !equalsIgnoringCase(*upgrade, "websocket"))
        return "HS: upgrade to something other than websocket";
    const auto connection = header(head, "Connection");
    if (!connection || !listHolds(*connection, "upgrade"))
        return "HS: connection is not upgraded";
    const auto accept = header(head, "Sec-WebSocket-Accept");
    // Compared exactly, since case carries meaning in base 64.
    if (!accept || *accept != acceptFor(key))
        return "HS: accept hash wrong";
    const auto chosen = header(head, "Sec-WebSocket-Protocol");
    if (chosen && *chosen != protocol)
        return "HS: server chose another sub-protocol";
    // The request offers no extensions, so the header's mere presence is refused, even with an
    // empty value.
    if (header(head, "Sec-WebSocket-Extensions"))
        return "HS: server asked for an extension";
    return nullptr;
}

} // namespace wshandshake
