// The back-off of the Device VPN retries.

#include "DeviceVpnTimer.h"

#include <QTest>

class TestDeviceVpnTimer : public QObject {
    Q_OBJECT

private slots:
    void backOffDoublesUpTo160sAndStopResets()
    {
        DeviceVpnTimer timer;
        QVERIFY(timer.isSingleShot());
        QList<int> waits{timer.interval()};
        // Six expiries give seven readings, the initial one included: the wait doubles from 5000
        // ms to 160000 at the fifth, and the sixth shows it staying there.
        for (int expiry = 0; expiry < 6; ++expiry) {
            // What each expiry does before the retry runs.
            QVERIFY(QMetaObject::invokeMethod(&timer, "updateTimout"));
            waits << timer.interval();
        }
        QCOMPARE(waits, (QList<int>{5000, 10000, 20000, 40000, 80000, 160000, 160000}));

        // Started first, so that stop acts on a running timer whose interval has grown to 160000
        // ms.
        timer.start();
        timer.stop();
        QVERIFY(!timer.isActive());
        QCOMPARE(timer.interval(), 5000);
    }
};

QTEST_GUILESS_MAIN(TestDeviceVpnTimer)
#include "test_device_vpn_timer.moc"
