/*
 * Prepares peer data for log output in two ways. redactedJsonText builds a masked copy of a JSON
 * object and prints that, with the two redacted overloads calling each other to walk nested
 * objects and arrays. escapedPeerText handles plain text and replaces the characters that would
 * break up a log line.
 */
#include "LogRedaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>

namespace {

bool isSecretKey(QString const& key)
{
    static const QStringList secretParts{QStringLiteral("password"), QStringLiteral("token"),
                                         QStringLiteral("2fa_code"), QStringLiteral("session_id"),
                                         QStringLiteral("private_key")};
    // A part may sit anywhere in the key and in any letter case, so "accessToken" matches through
    // "token".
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
        // Null stays visible, so the log still shows that no value was given. Under a secret key
        // even a whole object or array is replaced by the mask.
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

QString escapedPeerText(QString const& text)
{
    auto needsEscape = [](QChar c) {
        const char16_t u = c.unicode();
        // Covers the C0 controls, DEL with the C1 controls, and the line and paragraph separators.
        return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
    };
    if (std::none_of(text.begin(), text.end(), needsEscape))
        return text;
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!needsEscape(c)) {
            escaped.append(c);
            continue;
        }
        switch (c.unicode()) {
        case u'\n':
            escaped.append(QLatin1String("\\n"));
            break;
        case u'\r':
            escaped.append(QLatin1String("\\r"));
            break;
        case u'\t':
            escaped.append(QLatin1String("\\t"));
            break;
        default:
            escaped.append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')));
        }
    }
    return escaped;
}
