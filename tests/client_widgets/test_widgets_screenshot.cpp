#include "ProfileAuthorization.h"
#include "ProfileEditor.h"
#include "ProfileFixtures.h"
#include "ProfilesControl.h"

#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>

namespace {

// True when some pixel of the image is within a small distance of the colour.
bool containsColour(const QImage &image, QColor colour)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - colour.red()) < 12 && qAbs(pixel.green() - colour.green()) < 12
                && qAbs(pixel.blue() - colour.blue()) < 12)
                return true;
        }
    }
    return false;
}

QImage grabbed(QWidget *widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Saves the picture beside the test's build files, where a person can look at it.
void keep(const QImage &image, const QString &name)
{
    QVERIFY(image.save(QDir::current().filePath(name)));
}

} // namespace

// Draws the pages on a real X server (Xvfb) and checks that their pictures appear.
class TestWidgetsScreenshot : public QObject {
    Q_OBJECT

private slots:
    void authorizationPage()
    {
        QSharedPointer<ProfilesListModel> model(new ProfilesListModel);
        ProfileAuthorization page(model);
        model->append(fixtures::passwordProfile("Office"));
        model->append(fixtures::ssoProfile("Domain"));
        page.resize(360, 380);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(containsColour(grabbed(page.findChild<QPushButton *>("showSettingsBtn")), QColor("#616161")));

        page.selectProfile(0);
        page.onAuthUpdateState(States::Authorized, "Successfully authorized with a status line long enough to need "
                                                    "two lines and then some more words to be cut at the end");
        page.onMessageForUi({{"message_type", 5}, {"state", 2}, {"message", "Device VPN connected"}});
        page.updateWireguardStatistic({{"time_since_last_handshake", 5}, {"tx_bytes", 1536}, {"rx_bytes", 4200000},
                                       {"estimated_loss", 0.0}, {"estimated_rtt", 9}});
        QTest::qWait(50);

        const QImage image = grabbed(&page);
        keep(image, "authorization_page.png");
        QVERIFY(containsColour(grabbed(page.findChild<QLabel *>("authStatusIcon")), QColor("#2E7D32")));
        QVERIFY(containsColour(grabbed(page.findChild<QLabel *>("deviceVpnStatusIcon")), QColor("#2E7D32")));
    }

    void settingsPageAndEditor()
    {
        QSharedPointer<ProfilesListModel> model(new ProfilesListModel);
        ProfilesControl page(model);
        auto *configured = fixtures::passwordProfile("Configured");
        fixtures::makeJsonConfigured(configured, false);
        model->append(configured);
        model->append(fixtures::passwordProfile("Office"));
        page.resize(360, 380);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTest::qWait(50);
        const QImage settings = grabbed(&page);
        keep(settings, "settings_page.png");
        QVERIFY(containsColour(settings, QColor("#0288D1"))); // pencil
        QVERIFY(containsColour(settings, QColor("#D32F2F"))); // trash

        std::unique_ptr<ProfileInfo> profile(fixtures::passwordProfile("Office", "alice", "secret", true, true));
        ProfileEditor editor(profile.get());
        editor.startEditing();
        editor.resize(360, 380);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        keep(grabbed(&editor), "profile_editor.png");
    }
};

int main(int argc, char **argv)
{
    // A private X server for this run; the display number comes back on its standard output.
    QTemporaryDir runtimeDir;
    QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
    QProcess xvfb;
    // The server goes with this process even when a crash skips the clean-up below.
    xvfb.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!xvfb.waitForStarted(5000) || !xvfb.waitForReadyRead(10000)) {
        qCritical("Xvfb did not start");
        return 1;
    }
    const QByteArray display = xvfb.readAllStandardOutput().trimmed();
    qputenv("DISPLAY", ":" + display);
    qputenv("QT_QPA_PLATFORM", "xcb");

    int status = 0;
    {
        QApplication app(argc, argv);
        fixtures::enableStatisticsOption();
        TestWidgetsScreenshot test;
        status = QTest::qExec(&test, argc, argv);
    }
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    return status;
}

#include "test_widgets_screenshot.moc"
