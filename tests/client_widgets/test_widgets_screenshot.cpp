#include "AgentTranslator.h"
#include "EnterCredentials.h"
#include "IconButton.h"
#include "ProfileAuthorization.h"
#include "ProfileControl.h"
#include "ProfileEditor.h"
#include "ProfileFixtures.h"
#include "ProfilesControl.h"
#include "TextFit.h"
#include "DarkPalette.h"
#include "TimeScale.h"
#include "TwoFactorInput.h"
#include "WireguardStatisticModel.h"

#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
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

// The language the run draws in: English, or the one named by the environment (ru_RU).
QString language()
{
    return qEnvironmentVariable("KAVRO_TEST_LANGUAGE");
}

// A dark colour scheme (KAVRO_TEST_PALETTE=dark), as a dark desktop gives the client.
bool dark()
{
    return qEnvironmentVariable("KAVRO_TEST_PALETTE") == QLatin1String("dark");
}

// The application font's size in points (KAVRO_TEST_FONT_PT), 0 for the default.
int fontPoints()
{
    return qEnvironmentVariableIntValue("KAVRO_TEST_FONT_PT");
}

// Saves the picture beside the test's build files (or in KAVRO_SCREENSHOT_DIR), where a person
// can look at it; the name tells the language, font size and scheme it was drawn in.
void keep(const QImage &image, const QString &name)
{
    QString prefix = language().isEmpty() ? QString() : language() + QLatin1Char('_');
    if (fontPoints() > 0)
        prefix += QStringLiteral("%1pt_").arg(fontPoints());
    if (dark())
        prefix += QStringLiteral("dark_");
    const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR", QDir::currentPath());
    QVERIFY(image.save(QDir(folder).filePath(prefix + name)));
}

// A page as large as its contents need, and at least the window's 360 x 380.
void fit(QWidget &page)
{
    const QSize needed = page.sizeHint().expandedTo(page.minimumSizeHint());
    page.resize(needed.expandedTo(QSize(360, 380)));
}

// Every icon-only button stands out from its background (WCAG's 3:1 for graphics) and is named.
#define VERIFY_ICON_BUTTONS(widget)                                                                        \
    do {                                                                                                   \
        for (QPushButton *button : (widget)->findChildren<QPushButton *>()) {                               \
            if (button->icon().isNull() || !button->text().isEmpty() || !button->isVisible())               \
                continue;                                                                                  \
            const QImage picture = button->icon().pixmap(button->iconSize(), button->devicePixelRatioF())  \
                                       .toImage();                                                         \
            const double ratio = icon_button::contrast(icon_button::inkColour(picture),                    \
                                                       button->palette().color(QPalette::Button));          \
            QVERIFY2(ratio >= 3.0, qPrintable(button->objectName() + QStringLiteral(" contrast ")          \
                                              + QString::number(ratio)));                                  \
            QVERIFY2(!button->toolTip().isEmpty(), qPrintable(button->objectName()));                      \
            QCOMPARE(button->accessibleName(), button->toolTip());                                         \
        }                                                                                                  \
    } while (false)

#define VERIFY_NOTHING_CLIPPED(widget)                                                                     \
    do {                                                                                                   \
        const QStringList clipped = textfit::clippedTexts(widget);                                          \
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));                          \
    } while (false)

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
        fit(page);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page, lab::scaledMs(5000)));
        if (!dark())
            QVERIFY(containsColour(grabbed(page.findChild<QPushButton *>("showSettingsBtn")), QColor("#616161")));
        VERIFY_ICON_BUTTONS(&page);
        QCOMPARE(page.findChild<QPushButton *>("showSettingsBtn")->toolTip(),
                 language().startsWith(QLatin1String("ru")) ? QStringLiteral("Настройки") : QStringLiteral("Settings"));

        page.selectProfile(0);
        page.onAuthUpdateState(States::Authorized, "Successfully authorized with a status line long enough to need "
                                                    "two lines and then some more words to be cut at the end");
        page.onMessageForUi({{"message_type", 5}, {"state", 2}, {"message", "Device VPN connected"}});
        page.updateWireguardStatistic({{"time_since_last_handshake", 5}, {"tx_bytes", 1536}, {"rx_bytes", 4200000},
                                       {"estimated_loss", 0.0}, {"estimated_rtt", 9}});
        QTRY_VERIFY(containsColour(grabbed(page.findChild<QLabel *>("authStatusIcon")), QColor("#2E7D32")));
        QTRY_VERIFY(containsColour(grabbed(page.findChild<QLabel *>("deviceVpnStatusIcon")), QColor("#2E7D32")));

        const QImage image = grabbed(&page);
        keep(image, "authorization_page.png");
        // Drawn for the screen's scale, not a bitmap scaled up.
        for (const char *name : {"authStatusIcon", "deviceVpnStatusIcon"}) {
            const QPixmap icon = page.findChild<QLabel *>(name)->pixmap();
            QCOMPARE(icon.devicePixelRatio(), page.devicePixelRatioF());
            QCOMPARE(icon.size(), QImageReader(QStringLiteral(":/images/account_green.svg")).size()
                                      * page.devicePixelRatioF());
        }
        VERIFY_NOTHING_CLIPPED(&page);
    }

    // Every row of the statistics table is drawn whole, and the table is no taller than its rows.
    void statisticsReadable()
    {
        QSharedPointer<ProfilesListModel> model(new ProfilesListModel);
        ProfileAuthorization page(model);
        model->append(fixtures::passwordProfile("Office"));
        fit(page);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page, lab::scaledMs(5000)));
        page.onAuthUpdateState(States::Authorized, "Successfully authorized");
        // The widest values each row may show: large counts, a whole loss, no handshake yet.
        page.updateWireguardStatistic({{"time_since_last_handshake", -1}, {"tx_bytes", qint64(1023) << 30},
                                       {"rx_bytes", qint64(1000) << 40}, {"estimated_loss", 1.0},
                                       {"estimated_rtt", 9}});
        auto *table = page.findChild<QTableView *>();
        QVERIFY(table);
        QVERIFY(table->isVisible());
        // No empty box below the rows, once the table has taken the height of the new values.
        QTRY_COMPARE(table->height(), textfit::rowsHeight(table) + 2 * table->frameWidth());
        keep(grabbed(table), "statistics.png");
        VERIFY_NOTHING_CLIPPED(table);
        // The rows are drawn: the bottom row holds the darkest pixels of some text.
        const QImage image = grabbed(table);
        const QRect lastRow = table->visualRect(table->model()->index(WireguardStatisticModel::HandshakeRow, 0));
        bool ink = false;
        for (int x = lastRow.left(); x <= lastRow.right() && !ink; ++x)
            for (int y = lastRow.top(); y <= lastRow.bottom() && !ink; ++y)
                ink = qGray(image.pixel(x, y)) < 128;
        QVERIFY2(ink, "the last row shows no text");
    }

    void settingsPageAndEditor()
    {
        QSharedPointer<ProfilesListModel> model(new ProfilesListModel);
        ProfilesControl page(model);
        auto *configured = fixtures::passwordProfile("Configured");
        fixtures::makeJsonConfigured(configured, false);
        model->append(configured);
        model->append(fixtures::passwordProfile("Office"));
        fit(page);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page, lab::scaledMs(5000)));
        if (!dark()) {
            QTRY_VERIFY(containsColour(grabbed(&page), QColor("#0288D1"))); // pencil
            QTRY_VERIFY(containsColour(grabbed(&page), QColor("#D32F2F"))); // trash
        }
        keep(grabbed(&page), "settings_page.png");
        VERIFY_ICON_BUTTONS(&page);
        const bool russian = language().startsWith(QLatin1String("ru"));
        QCOMPARE(page.findChild<QPushButton *>("backBtn")->toolTip(),
                 russian ? QStringLiteral("Назад") : QStringLiteral("Back"));
        QCOMPARE(page.findChild<QPushButton *>("editBtn")->toolTip(),
                 russian ? QStringLiteral("Изменить профиль") : QStringLiteral("Edit profile"));
        QCOMPARE(page.findChild<QPushButton *>("deleteBtn")->toolTip(),
                 russian ? QStringLiteral("Удалить профиль") : QStringLiteral("Delete profile"));

        std::unique_ptr<ProfileInfo> profile(fixtures::passwordProfile("Office", "alice", "secret", true, true));
        ProfileEditor editor(profile.get());
        editor.startEditing();
        fit(editor);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor, lab::scaledMs(5000)));
        keep(grabbed(&editor), "profile_editor.png");
        VERIFY_NOTHING_CLIPPED(&page);
        VERIFY_NOTHING_CLIPPED(&editor);
    }

    // A name wider than its row ends in an ellipsis, with the whole name as its tooltip.
    void longProfileNameIsElided()
    {
        const QString name = QStringLiteral("Head office in Novosibirsk, second building, floor seven");
        ProfileControl row(name);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row, lab::scaledMs(5000)));
        auto *label = row.findChild<QLabel *>("infoLbl");
        QVERIFY(label->text().endsWith(QChar(0x2026)));
        QCOMPARE(label->toolTip(), name);
        QCOMPARE(row.profileName(), name);
        VERIFY_NOTHING_CLIPPED(&row);

        row.setProfileInfo(QStringLiteral("Office"));
        QCOMPARE(label->text(), QStringLiteral("Office"));
        QVERIFY(label->toolTip().isEmpty());
    }

    void credentialsDialog()
    {
        std::unique_ptr<ProfileInfo> profile(fixtures::passwordProfile("Office", "alice"));
        EnterCredentials dialog(profile.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, lab::scaledMs(5000)));
        // Laid out within its own limits, and wide enough for its title and a close button.
        QTRY_VERIFY(dialog.height() >= dialog.layout()->minimumSize().height());
        QVERIFY(dialog.height() <= dialog.maximumHeight());
        keep(grabbed(&dialog), "credentials.png");
        QFont titleFont = dialog.font();
        titleFont.setBold(true);
        // A window manager's title font is often a quarter larger than the application's.
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
        QVERIFY2(QFontMetrics(titleFont).horizontalAdvance(dialog.windowTitle()) + 64 <= dialog.width(),
                 qPrintable(dialog.windowTitle()));
        VERIFY_NOTHING_CLIPPED(&dialog);
    }

    void secondFactorPanel()
    {
        QWidget window;
        fit(window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, lab::scaledMs(5000)));
        TwoFactorInput panel;
        panel.showForWidget(&window, QStringLiteral("Enter the code"));
        QVERIFY(QTest::qWaitForWindowExposed(&panel, lab::scaledMs(5000)));
        keep(grabbed(&panel), "second_factor.png");
        VERIFY_NOTHING_CLIPPED(&panel);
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
    if (!xvfb.waitForStarted(lab::scaledMs(5000)) || !xvfb.waitForReadyRead(lab::scaledMs(10000))) {
        qCritical("Xvfb did not start");
        return 1;
    }
    const QByteArray display = xvfb.readAllStandardOutput().trimmed();
    qputenv("DISPLAY", ":" + display);
    qputenv("QT_QPA_PLATFORM", "xcb");

    int status = 0;
    {
        QApplication app(argc, argv);
        if (fontPoints() > 0) {
            QFont font = QApplication::font();
            font.setPointSize(fontPoints());
            QApplication::setFont(font);
        }
        if (dark()) {
            // A dark desktop's palette with the button colour the client gives a dark scheme.
            QApplication::setPalette(lab::darkPalette(QColor(0x70, 0x70, 0x70)));
        }
        std::unique_ptr<QTranslator> translator;
        if (!language().isEmpty()) {
            translator.reset(AgentTranslator::getTranslator(language()));
            if (!translator || !QCoreApplication::installTranslator(translator.get())) {
                qCritical("no catalogue for %s", qPrintable(language()));
                return 1;
            }
        }
        fixtures::enableStatisticsOption();
        TestWidgetsScreenshot test;
        status = QTest::qExec(&test, argc, argv);
    }
    xvfb.terminate();
    xvfb.waitForFinished(lab::scaledMs(5000));
    return status;
}

#include "test_widgets_screenshot.moc"
