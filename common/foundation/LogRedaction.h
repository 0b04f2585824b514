#pragma once

#include <QJsonObject>
#include <QString>

// The object as indented JSON with the values of secret keys (passwords, tokens, codes, keys)
// replaced, for log lines that show what a peer sent.
QString redactedJsonText(QJsonObject const& object);

// A text a peer sent, fit for one log line: control characters (line feeds above all, which would
// start a forged line) and Unicode line separators become JSON-style escapes ("\n", "\u001b").
QString escapedPeerText(QString const& text);
