// libFuzzer target: the UTM's control messages as the dialogue handles them. The authorization
// never connects (its probe does nothing, so writes find no socket) and builds no device: its
// tunnel builders read the UTM's object as the tunnel managers do, then refuse it. Each input
// line is one text message from the UTM; a line "!token T" or "!code C" is the client's token or
// second-factor code instead. The first byte picks a password or a single-sign-on authorization.
// Whatever arrives, the attempt reports its end at most once, and nothing it had queued (a
// tunnel object waiting to be built) completes it afterwards.
#include "TunnelObject.h"
#include "UTMAuthorization.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>

#include <cstdlib>
#include <stdexcept>

namespace {

// Reads what both tunnel managers read from a tunnel object.
void readTunnelObject(QJsonObject const& object)
{
    (void)tunnelobject::clientAddress(object.value(QStringLiteral("client_tunnel_ipv4")).toString());
    (void)tunnelobject::routeList(object.value(QStringLiteral("forward_nets")));
    (void)QByteArray::fromBase64(object.value(QStringLiteral("public_key")).toString().toLatin1());
    (void)object.value(QStringLiteral("server_port")).toInt();
    (void)object.value(QStringLiteral("host")).toString().toStdString();
}

class OfflineChannel : public UtmChannel {
public:
    using UtmChannel::UtmChannel;

protected:
    void sendHttpsRequest(QString const&) override {}
};

class OfflineTunnel : public TunnelSlot {
public:
    using TunnelSlot::TunnelSlot;

protected:
    QSharedPointer<wireguard::Wireguard> buildWireguardTunnel(QJsonObject const& object, quint32) override
    {
        readTunnelObject(object);
        throw std::runtime_error("no device in the fuzz target");
    }

    QSharedPointer<tlsconnection::TLSConnection> buildTlsTunnel(QJsonObject const& object, quint32) override
    {
        readTunnelObject(object);
        throw std::runtime_error("no device in the fuzz target");
    }
};

class OfflineAuthorization : public UTMAuthorization {
public:
    explicit OfflineAuthorization(QList<QString> const& hosts)
        : UTMAuthorization(hosts, ServiceSettings{},
                           {[](QList<QString> const& list, TimerSource& timers, QObject* owner) {
                                return new OfflineChannel(list, timers, owner);
                            },
                            [](TunnelSlot::Surroundings around, TimerSource& timers, QObject* owner) {
                                return new OfflineTunnel(std::move(around), timers, owner);
                            }},
                           TimerSource::system(), nullptr)
    {
    }
};

// Posture requests start collectors on the thread pool; they have a target of their own.
bool isPostureRequest(QByteArray const& line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    return document.isObject() && document.object().value(QStringLiteral("type")).toString() == QLatin1String("ztna");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    int failures = 0;
    bool completedAfterFailure = false;
    auto* authorization = new OfflineAuthorization({QStringLiteral("utm.fuzz")});
    QObject::connect(authorization, &UTMAuthorization::failed, [&failures] { ++failures; });
    QObject::connect(authorization, &UTMAuthorization::completed,
                     [&failures, &completedAfterFailure] { completedAfterFailure |= failures > 0; });
    if (data[0] & 1)
        authorization->startWithSSO(QStringLiteral("corp.fuzz"));
    else
        authorization->startWithPassword(QStringLiteral("alice"), QStringLiteral("pw"));

    for (const QByteArray& line : input.split('\n')) {
        // An attempt that has ended has no socket left to read from.
        if (failures > 0)
            break;
        if (line.startsWith("!token ")) {
            authorization->sendToken(QString::fromUtf8(line.mid(7)));
        } else if (line.startsWith("!code ")) {
            authorization->send2FACredits(QString::fromUtf8(line.mid(6)));
        } else if (!isPostureRequest(line)) {
            QMetaObject::invokeMethod(authorization, "onSocketMessage", Qt::DirectConnection,
                                      Q_ARG(QString, QString::fromUtf8(line)));
        }
        // Tunnel objects are built on the next pass of the event loop.
        QCoreApplication::processEvents();
    }
    delete authorization;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (failures > 1 || completedAfterFailure)
        std::abort();
    return 0;
}
