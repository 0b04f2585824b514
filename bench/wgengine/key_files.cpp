/*
 * Turns engine keys into text and stores them as one-line files.
 */
#include "key_files.h"

#include <QFile>

namespace bench {

QByteArray keyText(const X25519Key &key)
{
    char *text = wgengine_key_to_base64(key);
    // The text is copied before the library's buffer is freed.
    QByteArray result(text);
    wgengine_free_key_text(text);
    return result;
}

QString writeKey(const QTemporaryDir &folder, const QString &name, const QByteArray &key)
{
    QFile file(folder.filePath(name));
    // Permissions are narrowed before the key is written.
    if (!folder.isValid() || !file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(key + "\n") < 0)
        return {};
    return file.fileName();
}

}  // namespace bench
