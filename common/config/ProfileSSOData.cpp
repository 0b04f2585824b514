#include "ProfileSSOData.h"

Q_LOGGING_CATEGORY(kavroProfileSSOData, "kavroProfileSSOData", QtDebugMsg)

namespace CustomConfig {

ProfileSSOData::ProfileSSOData(const QJsonObject& object, QList<QString>& parentErrors,
                               ValidationType validation)
    : ProfileData(object, parentErrors, validation)
{
    qCDebug(kavroProfileSSOData) << "ProfileSSOData";
    // The common steps have handed their errors on already; only the newer ones follow.
    const qsizetype firstNew = errors.size();
    checkUnexpectedKeys(kavroProfileSSOData, object, {QLatin1StringView("type"), QLatin1StringView("server")});
    appendErrorsTo(parentErrors, firstNew);
}

} // namespace CustomConfig
