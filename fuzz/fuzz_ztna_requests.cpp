// libFuzzer target: the UTM's posture requests as the service takes them. A text message is read
// as the dialogue reads it (UTF-8, one JSON object), handed to the posture coordinator's
// updateFlags and then collect, and the event loop runs until the report comes. A "ztna" request
// gets exactly one report, a JSON object of the report's sections whose process list names only
// processes the request asked about; anything else gets no sections and no report.
#include "ZtnaHandler.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <cstdlib>

namespace {

constexpr int ReportWaitMs = 20000;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    // The handlers' warnings about odd requests would drown the fuzzer's own output.
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return 0; // the dialogue closes the connection
    const QJsonObject request = document.object();

    Ztna::ZtnaHandler handler;
    QList<QJsonValue> reports;
    QObject::connect(&handler, &Ztna::ZtnaHandler::collected, [&](const QJsonValue& report) { reports.append(report); });
    handler.updateFlags(request);
    const bool valid = handler.isValidRequest(request);
    require(valid == (request.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("ztna"))));
    require(valid ? (handler.flagsValue() & Ztna::NodeName) != 0 : handler.flagsValue() == 0);
    const int period = handler.period();
    require(period == -1 || period >= 1000);

    QEventLoop loop;
    QObject::connect(&handler, &Ztna::ZtnaHandler::collected, &loop, &QEventLoop::quit);
    QTimer::singleShot(ReportWaitMs, &loop, [] { require(false); }); // the service would never answer
    handler.collect(QUuid::createUuid());
    if (valid && reports.isEmpty())
        loop.exec();
    // What the pool still delivers belongs to this request; nothing more may come.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    require(reports.size() == (valid ? 1 : 0));
    if (!valid)
        return 0;

    require(reports.constFirst().isObject());
    const QJsonObject report = reports.constFirst().toObject();
    require(report.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("ztna")));
    for (const char* key : {"node_name", "operation_system", "kb_list", "antivirus", "firewall", "proc_list",
                            "service_list", "reg_key_list"})
        require(report.contains(QLatin1String(key)));
    const QJsonArray asked = request.value(QStringLiteral("proc_list")).toArray();
    for (const QJsonValue& running : report.value(QStringLiteral("proc_list")).toArray()) {
        const QJsonValue name = running.isObject() ? running.toObject().value(QStringLiteral("name")) : running;
        require(name.isString() && !name.toString().isEmpty());
        bool wasAsked = false;
        for (const QJsonValue& item : asked)
            wasAsked = wasAsked || item.toVariant().toString() == name.toString();
        require(wasAsked);
    }
    return 0;
}
