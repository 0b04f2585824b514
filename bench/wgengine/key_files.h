#pragma once

#include "wgengine.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace bench {

// A key as base64, the form wg, wireguard-go and our responder read.
QByteArray keyText(const X25519Key &key);

// The key written to name in folder, readable by its owner only; the file's path, or empty when it
// cannot be written.
QString writeKey(const QTemporaryDir &folder, const QString &name, const QByteArray &key);

}  // namespace bench
