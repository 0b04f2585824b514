/*
 * Measures the contrast of button icons and disabled text after a palette change. One test shows
 * two pages, swaps the application palette under them and compares each button's icon with the
 * palette that button then has; the others pass prepared palettes straight to
 * disabled_text::readable() and need no window. Two helpers reduce a button or a palette to one
 * contrast ratio, which the tests hold against a threshold. The application palette is shared by
 * the whole process, so it is stored before a test and put back after it.
 */
#include "DarkPalette.h"
#include "DisabledText.h"
#include "IconButton.h"
#include "ProfileAuthorization.h"
#include "ProfileFixtures.h"
#include "ProfilesControl.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

namespace {

// The icon is drawn at the button's own icon size and pixel ratio, then reduced to one ink colour.
// The background comes from the button's palette, not the application's, so a change counts once
// it has reached the widget.
double iconContrast(const QPushButton *button)
{
    const QImage picture = button->icon().pixmap(button->iconSize(), button->devicePixelRatioF()).toImage();
    return icon_button::contrast(icon_button::inkColour(picture), button->palette().color(QPalette::Button));
}

// Both colours come from the Disabled group, because the background may differ between groups and
// a mixed pair would not be what a disabled widget shows.
double disabledContrast(const QPalette &palette, QPalette::ColorRole text, QPalette::ColorRole background)
{
    return icon_button::contrast(palette.color(QPalette::Disabled, text), palette.color(QPalette::Disabled, background));
}

} // namespace

// A dark scheme that arrives after the window was built still gives readable pictures and labels.
class TestDarkScheme : public QObject {
    Q_OBJECT

private:
    // Qt Test runs init() and cleanup() around every test function and data row, even after a
    // failed check, so a dark palette cannot leak into the next test.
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
        // The pages have to be on screen before the palette changes; otherwise the test would show
        // no more than that new pages start with the current colours.
        QVERIFY(QTest::qWaitForWindowExposed(&settings));

        QApplication::setPalette(disabled_text::readable(lab::darkThemeWithGreyedText(QColor(0x70, 0x70, 0x70))));
        // No event loop runs here, so work queued by the palette change is processed by hand
        // before measuring.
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
        QTest::newRow("dark theme, client's grey buttons") << lab::darkThemeWithGreyedText(QColor(0x70, 0x70, 0x70));
        QPalette sameAsBackground = lab::darkThemeWithGreyedText(QColor(0x70, 0x70, 0x70));
        sameAsBackground.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x70));
        QTest::newRow("disabled text in the button's own colour") << sameAsBackground;
        QPalette light;
        // Without a group argument setColor() sets the role in every group, so the disabled
        // backgrounds are light too.
        light.setColor(QPalette::Window, Qt::white);
        light.setColor(QPalette::Button, QColor(0xef, 0xef, 0xef));
        light.setColor(QPalette::Base, Qt::white);
        // Enabled text stays black while greyed text is 0xd0 on 0xef or on white. On such
        // backgrounds the ratio can be raised enough only by darkening the text, the opposite of
        // the dark rows.
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
            light.setColor(QPalette::Active, role, Qt::black);
            light.setColor(QPalette::Disabled, role, QColor(0xd0, 0xd0, 0xd0));
        }
        QTest::newRow("light theme, faint greyed text") << light;
    }

    // The upper bound allows 1e-9, since mended text may equal the enabled colour and rounding
    // must not fail that case.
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
        // A shifted background could also satisfy the ratios above, so the three backgrounds must
        // come back exactly as they went in.
        for (QPalette::ColorRole role : {QPalette::Window, QPalette::Button, QPalette::Base})
            QCOMPARE(mended.color(QPalette::Disabled, role), palette.color(QPalette::Disabled, role));
    }

    // Colours that already read well are left alone.
    void readableTextUntouched()
    {
        QPalette palette = lab::darkThemeWithGreyedText(QColor(0x70, 0x70, 0x70));
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xd8, 0xd8, 0xd8));
        QCOMPARE(disabled_text::readable(palette).color(QPalette::Disabled, QPalette::ButtonText),
                 QColor(0xd8, 0xd8, 0xd8));
    }
};

QTEST_MAIN(TestDarkScheme)
#include "test_dark_scheme.moc"
