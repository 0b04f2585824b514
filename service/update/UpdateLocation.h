#pragma once

#include <QString>

// True when the UTM's "download_url" is a plain absolute path ("/dir/agent.pkg") that can only
// name a file on the UTM host the authorization uses: no scheme, no authority ("//host"), no
// backslash, no ".." segment, no query or fragment, no blank or control character.
bool isSameHostUpdatePath(QString const& route);
