#pragma once

#include "GuiClientConfig.h"
#include "JsonConfig.h"
#include "ProfileConfig.h"
#include "TerminalProfileData.h"

#include <QByteArray>
#include <QJsonArray>
#include <QMetaType>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>

namespace CustomConfig {

// The administrator's JSON configuration: read once from its text, never changed afterwards.
// Problems never throw; they are collected in `errors` in document order.
class Config : public JsonConfig {
public:
    // Largest configuration file accepted.
    static constexpr qint64 MaxFileSize = 1024 * 1024;

    Config(const QString& text, ValidationType validation);
    Config(const std::filesystem::path& path, ValidationType validation);
    ~Config() override;

    QJsonObject toJson(const JsonReplacementOption& option) const override;
    QJsonArray getProfilesJson(const JsonReplacementOption& option) const;

    std::optional<GuiClientConfig> guiClientConfig() const;
    std::optional<TerminalProfileData> terminalConfig() const;

    std::list<ProfileConfig> profiles;
    // Null when "gui_client_options" is missing.
    std::unique_ptr<GuiClientConfig> guiClientOptions;
    // The document was {"default_config": true}: the administrator asked for no configuration.
    bool defaultConfig = false;
    // Engaged whenever the document holds "terminal_data".
    std::optional<TerminalProfileData> terminalData;

private:
    QJsonObject getJsonObject(const QByteArray& text);
    QJsonObject getJsonObject(const std::filesystem::path& path);
    void parseJsonObject(const QJsonObject& root, ValidationType validation);
    bool parseTerminalConfig(const QJsonObject& root, ValidationType validation);
    bool parseDefaultConfig(const QJsonObject& root);
    void parseGuiClientOptions(const QJsonObject& root, ValidationType validation);
    void parseProfilesList(const QJsonObject& root, ValidationType validation);
    void setProfilesJson(const QJsonArray& array, QList<QString>& errorList, ValidationType validation);
    void validate(const QJsonObject& root, ValidationType validation);
    void validateSimple(const QJsonObject& root);
    void validateFull(const QJsonObject& root);
};

} // namespace CustomConfig

// How a configuration travels inside the service; null means no configuration.
using SharedPointerConfig = std::shared_ptr<CustomConfig::Config>;
Q_DECLARE_METATYPE(SharedPointerConfig)
