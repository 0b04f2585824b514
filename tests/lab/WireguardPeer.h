#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace lab {

// A real WireGuard peer for tests: wireguard-go on a fresh interface in a namespace of the test,
// configured with "wg". The userspace control socket is global, hence the per-run interface name.
class WireguardPeer {
public:
    static constexpr quint16 ListenPort = 51820;

    // address: the peer's own tunnel address with its prefix, e.g. "10.99.0.1/24"; program: the
    // wireguard-go to run (a benchmark compares versions).
    WireguardPeer(QString const& netns, QString const& interfaceName, QString const& address,
                  QString const& program = QStringLiteral("wireguard-go"));
    ~WireguardPeer();

    WireguardPeer(WireguardPeer const&) = delete;
    WireguardPeer& operator=(WireguardPeer const&) = delete;

    // Sends wireguard-go's output to the file (appended) instead of this program's; before start.
    void setOutputFile(QString const& path) { outputFile = path; }
    // Starts the peer with a fresh key pair, listening on ListenPort; false with *error on failure.
    bool start(QString* error);
    QString publicKey() const { return ownPublicKey; }
    QString name() const { return interfaceName; }
    // Admits one client key with the tunnel addresses it may use, e.g. "10.99.0.2/32".
    bool allowPeer(QString const& clientPublicKey, QString const& allowedIps, QString* error);
    // Stops the peer process (by its pid) and waits for it.
    void stop();

private:
    QString netns;
    QString interfaceName;
    QString address;
    QString program;
    QString ownPublicKey;
    QString outputFile;
    QTemporaryDir folder;
    QProcess process;
};

// A started peer, or null with the reason logged.
std::unique_ptr<WireguardPeer> startWireguardPeer(QString const& netns, QString const& interfaceName,
                                                  QString const& address);

} // namespace lab
