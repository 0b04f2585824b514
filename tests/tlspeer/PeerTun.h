#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>

// A plain tun device (no packet information header) in the peer's network namespace.
class PeerTun : public QObject {
    Q_OBJECT
public:
    // Creates the device, gives it the address ("a.b.c.d/len") and brings it up.
    // Without `ipv6` the device has IPv6 off, so its kernel sends nothing on its own.
    bool open(QString const& name, QString const& address, bool ipv6, QString* error);
    ~PeerTun() override;

    void write(QByteArray const& packet);

signals:
    void packetRead(QByteArray const& packet);

private:
    void readPackets();

    int descriptor = -1;
    std::unique_ptr<QSocketNotifier> notifier;
};
