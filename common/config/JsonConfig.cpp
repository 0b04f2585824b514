/*
 * Gives the configuration classes their shared readers, message texts and error list. A derived
 * constructor reads its fields through these helpers, which log under the category passed in and
 * record into the object's own list. It calls appendErrorsTo after its checks, because errors
 * recorded later would not reach the parent.
 */
#include "JsonConfig.h"

#include <algorithm>

namespace CustomConfig {

JsonConfig::JsonConfig(ValidationType validation)
    : validationType(validation)
{
}

JsonConfig::~JsonConfig() = default;

QString JsonConfig::notFoundText(const QString& key)
{
    return QStringLiteral("\"%1\" not found").arg(key);
}

QString JsonConfig::notStringText(const QString& key)
{
    return QStringLiteral("\"%1\" is not a string").arg(key);
}

QString JsonConfig::notBoolText(const QString& key)
{
    return QStringLiteral("\"%1\" is not a bool").arg(key);
}

void JsonConfig::reportProblem(Category category, const QString& text)
{
    // The warning is logged under any validation type; only the record below depends on it.
    qCWarning(category).noquote() << text;
    if (recordsErrors())
        errors.append(text);
}

void JsonConfig::recordUnlogged(const QString& text)
{
    errors.append(text);
}

void JsonConfig::readBool(Category category, const QJsonObject& object, const QString& key, bool& field)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return;
    // No conversion takes place: the number 1 or the text "true" is reported as not a bool.
    if (!it->isBool()) {
        reportProblem(category, notBoolText(key));
        return;
    }
    field = it->toBool();
}

bool JsonConfig::readString(Category category, const QJsonObject& object, const QString& key, QString& field)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return false;
    if (!it->isString()) {
        reportProblem(category, notStringText(key));
        return false;
    }
    field = it->toString();
    return true;
}

void JsonConfig::checkUnexpectedKeys(Category category, const QJsonObject& object,
                                     std::initializer_list<QLatin1StringView> expected)
{
    if (validationType != ValidationType::FullValidation)
        return;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString key = it.key();
        // Names must match exactly, so "Type" is unexpected where "type" is allowed.
        const bool known = std::any_of(expected.begin(), expected.end(),
                                       [&key](QLatin1StringView name) { return key == name; });
        if (!known)
            reportProblem(category, QStringLiteral("Unexpected key: ") + key);
    }
}

void JsonConfig::appendErrorsTo(QList<QString>& parentErrors, qsizetype firstNew) const
{
    // With three errors and firstNew at 1, those at positions 1 and 2 are appended; a firstNew
    // equal to the size appends nothing.
    for (qsizetype i = firstNew; i < errors.size(); ++i)
        parentErrors.append(errors.at(i));
}

} // namespace CustomConfig
