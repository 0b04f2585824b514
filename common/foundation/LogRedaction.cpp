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

QJsonValue redacted(QJsonValue const& value);

QJsonObject redacted(QJsonObject const& object)
{
    QJsonObject result;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (isSecretKey(it.key()) && !it.value().isNull())
            result.insert(it.key(), QStringLiteral("***"));
        else
            result.insert(it.key(), redacted(it.value()));
    }
    return result;
}

// Secrets may sit at any depth, in objects inside arrays too.
QJsonValue redacted(QJsonValue const& value)
{
    if (value.isObject())
        return redacted(value.toObject());
    if (value.isArray()) {
        QJsonArray result;
        for (const QJsonValue& item : value.toArray())
            result.append(redacted(item));
        return result;
    }
    return value;
}

} // namespace

QString redactedJsonText(QJsonObject const& object)
{
    return QString::fromUtf8(QJsonDocument(redacted(object)).toJson(QJsonDocument::Indented));
}
