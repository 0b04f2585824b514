#include "LogRedaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace {

bool isSecretKey(QString const& key)
{
    static const QStringList secretParts{QStringLiteral("password"), QStringLiteral("token"),
                                         QStringLiteral("2fa_code"), QStringLiteral("session_id"),
                                         QStringLiteral("private_key")};
    for (const QString& part : secretParts) {
        if (key.contains(part, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QJsonObject redacted(QJsonObject const& object)
{
    QJsonObject result;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (isSecretKey(it.key()) && !it.value().isNull())
            result.insert(it.key(), QStringLiteral("***"));
        else if (it.value().isObject())
            result.insert(it.key(), redacted(it.value().toObject()));
        else
            result.insert(it.key(), it.value());
    }
    return result;
}

} // namespace

QString redactedJsonText(QJsonObject const& object)
{
    return QString::fromUtf8(QJsonDocument(redacted(object)).toJson(QJsonDocument::Indented));
}
