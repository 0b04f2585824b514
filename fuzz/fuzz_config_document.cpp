// libFuzzer target: the administrator's JSON configuration, at each validation level, and the
// document the service writes back from what it read.
#include "Config.h"

#include <QJsonDocument>

using namespace CustomConfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const auto validation = ValidationType(data[0] % 3);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const Config config(text, validation);
    for (auto option : {Config::JsonReplacementOption::NoReplacement, Config::JsonReplacementOption::EnvReplacement}) {
        const QJsonObject written = config.toJson(option);
        config.getProfilesJson(option);
        // What the service writes back must read again.
        const Config again(QString::fromUtf8(QJsonDocument(written).toJson()), ValidationType::NoValidation);
        again.toJson(option);
    }
    config.guiClientConfig();
    config.terminalConfig();
    return 0;
}
