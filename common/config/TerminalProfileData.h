#pragma once

#include "ProfileCertData.h"

namespace CustomConfig {

// The configuration's "terminal_data": its presence puts the service into terminal mode.
class TerminalProfileData : public ProfileCertData {
public:
    TerminalProfileData(const QJsonObject& object, QList<QString>& parentErrors, ValidationType validation);
    TerminalProfileData(const TerminalProfileData&) = default;
    TerminalProfileData& operator=(const TerminalProfileData&) = default;

    QJsonObject toJson(const JsonReplacementOption& option) const override;

private:
    void validateExpectedKeys(const QJsonObject& object);
};

} // namespace CustomConfig
