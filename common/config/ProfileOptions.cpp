/*
 * Turns three boolean switches of a profile into fields and back into JSON. The constructor reads
 * the keys, checks the object for unknown ones and then passes the recorded problems to the
 * parent's list.
 */
#include "ProfileOptions.h"

Q_LOGGING_CATEGORY(kavroProfileOptions, "kavroProfileOptions", QtDebugMsg)

namespace CustomConfig {

namespace {
const QString AutoselectKey = QStringLiteral("autoselect");
const QString AutoconnectKey = QStringLiteral("autoconnect");
const QString ReadOnlyKey = QStringLiteral("read_only");
} // namespace

ProfileOptions::ProfileOptions(const QJsonObject& object, QList<QString>& parentErrors,
                               ValidationType validation)
    : JsonConfig(validation)
{
    qCDebug(kavroProfileOptions) << "ProfileOptions";
    parseAutoSelect(object);
    parseAutoConnect(object);
    parseReadOnly(object);
    // A new option needs its key here as well as in the constants above, or it would count as
    // unexpected even though it is read.
    checkUnexpectedKeys(kavroProfileOptions, object,
                        {QLatin1StringView("autoselect"), QLatin1StringView("autoconnect"),
                         QLatin1StringView("read_only")});
    appendErrorsTo(parentErrors);
}

void ProfileOptions::parseAutoSelect(const QJsonObject& object)
{
    readBool(kavroProfileOptions, object, AutoselectKey, autoselect);
}

void ProfileOptions::parseAutoConnect(const QJsonObject& object)
{
    readBool(kavroProfileOptions, object, AutoconnectKey, autoconnect);
}

void ProfileOptions::parseReadOnly(const QJsonObject& object)
{
    readBool(kavroProfileOptions, object, ReadOnlyKey, readOnly);
}

QJsonObject ProfileOptions::toJson(const JsonReplacementOption&) const
{
    // All three keys are written, even those the input left out, and the replacement option has no
    // effect.
    return QJsonObject{
        {AutoselectKey, autoselect},
        {AutoconnectKey, autoconnect},
        {ReadOnlyKey, readOnly},
    };
}

} // namespace CustomConfig
