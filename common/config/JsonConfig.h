#pragma once

#include "ConfigTypes.h"

#include <QJsonObject>
#include <QList>
#include <QLoggingCategory>
#include <QString>
#include <initializer_list>

namespace CustomConfig {

// Base of every object of the JSON configuration. Reading never throws: each object keeps the
// problems it found in its own error list and hands them on to its parent's list, so that the
// top list holds every problem once, in the order found.
class JsonConfig {
public:
    // How toJson writes the logins of password profiles; any value other than the two named
    // ones leaves the login out.
    enum class JsonReplacementOption : int {
        NoReplacement = 0,
        EnvReplacement = 1,
    };

    explicit JsonConfig(ValidationType validation);
    JsonConfig(const JsonConfig&) = default;
    JsonConfig& operator=(const JsonConfig&) = default;
    JsonConfig(JsonConfig&&) noexcept = default;
    JsonConfig& operator=(JsonConfig&&) noexcept = default;
    virtual ~JsonConfig();

    virtual QJsonObject toJson(const JsonReplacementOption& option) const = 0;

    ValidationType validationType;
    QList<QString> errors;

protected:
    using Category = const QLoggingCategory& (*)();

    static QString notFoundText(const QString& key);
    static QString notStringText(const QString& key);
    static QString notBoolText(const QString& key);

    bool recordsErrors() const { return validationType != ValidationType::NoValidation; }
    // Logs the problem as a warning and keeps it when the validation type asks for errors.
    void reportProblem(Category category, const QString& text);
    // Keeps the problem whatever the validation type, without logging it.
    void recordUnlogged(const QString& text);

    // A JSON bool under `key` sets `field`; any other value is a problem and leaves it alone.
    void readBool(Category category, const QJsonObject& object, const QString& key, bool& field);
    // A JSON string under `key` sets `field` (true); any other value is a problem and leaves it
    // alone (false); a missing key is left to the caller (false).
    bool readString(Category category, const QJsonObject& object, const QString& key, QString& field);
    // Under full validation, every key of `object` outside `expected` is a problem.
    void checkUnexpectedKeys(Category category, const QJsonObject& object,
                             std::initializer_list<QLatin1StringView> expected);
    // Hands the errors recorded from `firstNew` on to the parent's list.
    void appendErrorsTo(QList<QString>& parentErrors, qsizetype firstNew = 0) const;
};

} // namespace CustomConfig
