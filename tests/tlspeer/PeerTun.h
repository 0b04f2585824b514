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
    bool open(QString const& name, QString const& address, QString* error);
    ~PeerTun() override;

    void write(QByteArray const& packet);

signals:
    void packetRead(QByteArray const& packet);

private:
    void readPackets();

    int descriptor = -1;
    std::unique_ptr<QSocketNotifier> notifier;
};
