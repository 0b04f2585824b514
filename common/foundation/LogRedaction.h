#pragma once

#include <QJsonObject>
#include <QString>

// The object as indented JSON with the values of secret keys (passwords, tokens, codes, keys)
// replaced, for log lines that show what a peer sent.
QString redactedJsonText(QJsonObject const& object);
