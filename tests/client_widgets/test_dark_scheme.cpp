#include "DisabledText.h"
#include "IconButton.h"
#include "ProfileAuthorization.h"
#include "ProfileFixtures.h"
#include "ProfilesControl.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

namespace {

// A dark desktop theme as a theme engine hands it over: greyed text that reads on the theme's
// own dark buttons, and the grey button colour the client gives every dark scheme.
QPalette darkThemeWithClientButtons()
{
    QPalette palette;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, QColor(0x2e, 0x2e, 0x2e));
        palette.setColor(group, QPalette::Base, QColor(0x24, 0x24, 0x24));
        palette.setColor(group, QPalette::Button, QColor(0x70, 0x70, 0x70));
    }
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
        palette.setColor(group, QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
        palette.setColor(group, QPalette::ButtonText, QColor(0xf0, 0xf0, 0xf0));
    }
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x30, 0x30, 0x30));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    return palette;
}

double iconContrast(const QPushButton *button)
{
    const QImage picture = button->icon().pixmap(button->iconSize(), button->devicePixelRatioF()).toImage();
    return icon_button::contrast(icon_button::inkColour(picture), button->palette().color(QPalette::Button));
}

double disabledContrast(const QPalette &palette, QPalette::ColorRole text, QPalette::ColorRole background)
{
    return icon_button::contrast(palette.color(QPalette::Disabled, text), palette.color(QPalette::Disabled, background));
}

} // namespace

// A dark scheme that arrives after the window was built still gives readable pictures and labels.
class TestDarkScheme : public QObject {
    Q_OBJECT

private:
    QPalette original;

private slots:
    void init() { original = QApplication::palette(); }
    void cleanup() { QApplication::setPalette(original); }

    void iconsFollowAPaletteSetAfterTheyWereMade()
    {
        QSharedPointer<ProfilesListModel> model(new ProfilesListModel);
        model->append(fixtures::passwordProfile("Office"));
        ProfileAuthorization authorization(model);
        ProfilesControl settings(model);
        authorization.show();
        settings.show();
        QVERIFY(QTest::qWaitForWindowExposed(&settings));

        QApplication::setPalette(disabled_text::readable(darkThemeWithClientButtons()));
        QCoreApplication::processEvents();

        for (QPushButton *button : {authorization.findChild<QPushButton *>("showSettingsBtn"),
                                    settings.findChild<QPushButton *>("backBtn")}) {
            QVERIFY(button);
            const double ratio = iconContrast(button);
            QVERIFY2(ratio >= 3.0, qPrintable(button->objectName() + QStringLiteral(" ") + QString::number(ratio)));
        }
        // And back to a light scheme: the pictures follow again.
        QApplication::setPalette(original);
        QCoreApplication::processEvents();
        QVERIFY(iconContrast(authorization.findChild<QPushButton *>("showSettingsBtn")) >= 3.0);
    }

    void disabledTextStaysReadable_data()
    {
        QTest::addColumn<QPalette>("palette");
        QTest::newRow("dark theme, client's grey buttons") << darkThemeWithClientButtons();
        QPalette sameAsBackground = darkThemeWithClientButtons();
        sameAsBackground.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x70));
        QTest::newRow("disabled text in the button's own colour") << sameAsBackground;
        QPalette light;
        light.setColor(QPalette::Window, Qt::white);
        light.setColor(QPalette::Button, QColor(0xef, 0xef, 0xef));
        light.setColor(QPalette::Base, Qt::white);
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
            light.setColor(QPalette::Active, role, Qt::black);
            light.setColor(QPalette::Disabled, role, QColor(0xd0, 0xd0, 0xd0));
        }
        QTest::newRow("light theme, faint greyed text") << light;
    }

    void disabledTextStaysReadable()
    {
        QFETCH(QPalette, palette);
        const QPalette mended = disabled_text::readable(palette);
        QVERIFY(disabledContrast(mended, QPalette::ButtonText, QPalette::Button) >= disabled_text::LeastContrast);
        QVERIFY(disabledContrast(mended, QPalette::WindowText, QPalette::Window) >= disabled_text::LeastContrast);
        QVERIFY(disabledContrast(mended, QPalette::Text, QPalette::Base) >= disabled_text::LeastContrast);
        // Still greyed: never brighter than the enabled label.
        QVERIFY(disabledContrast(mended, QPalette::ButtonText, QPalette::Button)
                <= icon_button::contrast(mended.color(QPalette::Active, QPalette::ButtonText),
                                         mended.color(QPalette::Disabled, QPalette::Button)) + 1e-9);
        for (QPalette::ColorRole role : {QPalette::Window, QPalette::Button, QPalette::Base})
            QCOMPARE(mended.color(QPalette::Disabled, role), palette.color(QPalette::Disabled, role));
    }

    // Colours that already read well are left alone.
    void readableTextUntouched()
    {
        QPalette palette = darkThemeWithClientButtons();
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xd8, 0xd8, 0xd8));
        QCOMPARE(disabled_text::readable(palette).color(QPalette::Disabled, QPalette::ButtonText),
                 QColor(0xd8, 0xd8, 0xd8));
    }
};

QTEST_MAIN(TestDarkScheme)
#include "test_dark_scheme.moc"
