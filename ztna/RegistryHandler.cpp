#include "RegistryHandler.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(ZtnaRegistryHandler, "Ztna_RegistryHandler", QtDebugMsg)

namespace Ztna {

RegistryHandler::RegistryHandler(QObject* parent)
    : TopicHandler(parent)
{
}

void RegistryHandler::updateFlags(const QJsonObject& request)
{
    // Even when "test_list" names "registry", no key of "reg_key_list" can be read on this
    // platform: the requested list stays empty, and a test without items is not wanted.
    resetFlags();
}

void RegistryHandler::collect(const QUuid& uuid)
{
    emit collected(uuid, QJsonValue(QJsonValue::Null));
}

} // namespace Ztna
