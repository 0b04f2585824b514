/*
 * Holds two restrictions that the constructor fills from JSON and that are read directly; it can
 * be copied, which lets Config hand out the options by value.
 */
#pragma once

#include "JsonConfig.h"

namespace CustomConfig {

// The configuration's "gui_client_options": what the client lets its user do.
class GuiClientConfig : public JsonConfig {
public:
    GuiClientConfig(const QJsonObject& object, QList<QString>& parentErrors, ValidationType validation);
    GuiClientConfig(const GuiClientConfig&) = default;
    GuiClientConfig& operator=(const GuiClientConfig&) = default;

    QJsonObject toJson(const JsonReplacementOption& option) const override;

    // Stays false when its key is missing or not a bool.
    bool denySaveProfilePassword = false;
    bool denyCreateProfiles = false;

private:
    void parseDenySaveProfilePassword(const QJsonObject& object);
    void parseDenyCreateProfiles(const QJsonObject& object);
};

} // namespace CustomConfig
