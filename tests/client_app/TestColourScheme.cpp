/*
 * Checks contrast under a dark palette: two pages are built and disabled, the main window's scheme
 * check runs, and then the disabled label colours and two button pictures are measured. The order
 * matters, since the pages must already exist when the check runs for the test to cover widgets
 * that have to follow a later colour change.
 */
#include "DarkPalette.h"
#include "IconButton.h"
#include "ProfileAuthorization.h"
#include "ProfilesControl.h"
#include "ProfilesListModel.h"
#include "TMainWnd.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

namespace {

double iconContrast(const QPushButton *button)
{
    const QImage picture = button->icon().pixmap(button->iconSize(), button->devicePixelRatioF()).toImage();
    // For a disabled button, palette() has Disabled as its current group, so this reads the greyed
    // background.
    return icon_button::contrast(icon_button::inkColour(picture), button->palette().color(QPalette::Button));
}

} // namespace

// The window's dark-scheme colours: greyed labels and pictures of disabled buttons stay readable.
class TestColourScheme : public QObject {
    Q_OBJECT

private slots:
    void disabledControlsReadableInADarkScheme()
    {
        QApplication::setPalette(lab::darkThemeWithGreyedText(QColor(0x42, 0x42, 0x45)));
        // Pages made before the scheme is settled, disabled as they are while no service answers.
        QSharedPointer<ProfilesListModel> model(new ProfilesListModel);
        ProfileAuthorization authorization(model);
        ProfilesControl settings(model);
        // Disabling a page also disables its child buttons, including the ones measured below.
        authorization.setEnabled(false);
        settings.setEnabled(false);

        TMainWnd::checkColorScheme();
        // Delivers events still queued after the check, so the buttons are measured once these are
        // handled.
        QCoreApplication::processEvents();

        const QPalette palette = QApplication::palette();
        QCOMPARE(palette.color(QPalette::Active, QPalette::Button), QColor(112, 112, 112));
        // The group is named because the application palette would otherwise answer for its
        // current group.
        const double labels = icon_button::contrast(palette.color(QPalette::Disabled, QPalette::ButtonText),
                                                    palette.color(QPalette::Disabled, QPalette::Button));
        QVERIFY2(labels >= 3.0, qPrintable(QString::number(labels)));
        for (QPushButton *button : {authorization.findChild<QPushButton *>("showSettingsBtn"),
                                    settings.findChild<QPushButton *>("backBtn")}) {
            const double ratio = iconContrast(button);
            QVERIFY2(ratio >= 3.0, qPrintable(button->objectName() + QStringLiteral(" ") + QString::number(ratio)));
        }
    }
};

QTEST_MAIN(TestColourScheme)
#include "TestColourScheme.moc"
