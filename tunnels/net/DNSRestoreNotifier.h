#pragma once

#include <QObject>

// Tells whoever serves the user that a tunnel's DNS change could not be taken back: the change
// stays recorded and is tried again by the next tunnel and at the next start. A destructor
// cannot report it any other way.
class DNSRestoreNotifier : public QObject {
    Q_OBJECT
public:
    static DNSRestoreNotifier& instance();

signals:
    void restoreFailed();

private:
    DNSRestoreNotifier() = default;
};
