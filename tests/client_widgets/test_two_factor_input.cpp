/*
 * Checks a prompt for a second-factor code that is laid over another window. Each test gets a new
 * panel, shows it over the same plain window, drives the code field and buttons with simulated
 * input, and reads the outcome from the confirmed and canceled signals. The panel only reports;
 * hiding it is left to its owner.
 */
#include "TwoFactorInput.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest>

class TestTwoFactorInput : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TwoFactorInput> panel;
    // Shared by all tests and never shown; init() only restores its geometry.
    QWidget window;

    QLineEdit *code() const { return panel->findChild<QLineEdit *>("codeEdit"); }
    QPushButton *confirm() const { return panel->findChild<QPushButton *>("confirmBtn"); }
    QLabel *message() const { return panel->findChild<QLabel *>("label"); }

private slots:
    void init()
    {
        panel = std::make_unique<TwoFactorInput>();
        // The expected panel geometry in liesCentredAcrossTheWindow() is worked out from these
        // numbers.
        window.move(100, 50);
        window.resize(400, 300);
    }

    void cleanup() { panel.reset(); }

    // Modal to the window it lies over, not to the whole client (the tray stays usable).
    void isAFramelessModalPanel()
    {
        QVERIFY(panel->windowFlags().testFlag(Qt::Dialog));
        QVERIFY(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(panel->windowModality(), Qt::WindowModal);
        QCOMPARE(message()->text(), QString("2FA input"));
    }

    void liesCentredAcrossTheWindow()
    {
        panel->resize(panel->width(), 150);
        // Forces the native window into being, so that windowHandle() below is a real handle and
        // not null.
        window.winId();
        panel->showForWidget(&window, "Enter the code");
        QVERIFY(panel->isVisible());
        // The panel keeps its height of 150 and leaves 6 pixels on either side: x is 100 + 6, the
        // width is 400 - 12, and y is 50 + (300 - 150) / 2 = 125.
        QCOMPARE(panel->geometry(), QRect(106, 125, 388, 150));
        QCOMPARE(message()->text(), QString("Enter the code"));
        QCOMPARE(panel->focusWidget(), code());
        QCOMPARE(panel->windowHandle()->transientParent(), window.windowHandle());
    }

    void confirmNeedsACode()
    {
        panel->showForWidget(&window, "code?");
        QSignalSpy confirmed(panel.get(), &TwoFactorInput::confirmed);
        QVERIFY(!confirm()->isEnabled());
        // Return must respect the same condition as the disabled button.
        QTest::keyClick(code(), Qt::Key_Return);
        QCOMPARE(confirmed.count(), 0);

        QTest::keyClick(code(), Qt::Key_1);
        QVERIFY(confirm()->isEnabled());
        QTest::keyClick(code(), Qt::Key_Backspace);
        QVERIFY(!confirm()->isEnabled());

        QTest::keyClicks(code(), " 1234 ");
        QTest::keyClick(code(), Qt::Key_Return);
        QCOMPARE(confirmed.count(), 1);
        // The code is handed on exactly as typed, spaces included.
        QCOMPARE(confirmed.at(0).at(0).toString(), QString(" 1234 "));

        QTest::mouseClick(confirm(), Qt::LeftButton);
        QCOMPARE(confirmed.count(), 2);
        QVERIFY(panel->isVisible()); // its owner closes it
    }

    void cancelIsReported()
    {
        panel->showForWidget(&window, "code?");
        QSignalSpy canceled(panel.get(), &TwoFactorInput::canceled);
        QSignalSpy confirmed(panel.get(), &TwoFactorInput::confirmed);
        QTest::keyClicks(code(), "99");
        QTest::mouseClick(panel->findChild<QPushButton *>("cancelBtn"), Qt::LeftButton);
        QCOMPARE(canceled.count(), 1);
        QCOMPARE(confirmed.count(), 0);
    }

    // One panel is shown twice here, so the typed text must be cleared by the panel itself and not
    // by a new object.
    void eachShowingStartsAfresh()
    {
        panel->showForWidget(&window, "first");
        QTest::keyClicks(code(), "111");
        panel->close();
        panel->showForWidget(&window, "second");
        QVERIFY(code()->text().isEmpty());
        QVERIFY(!confirm()->isEnabled());
        QCOMPARE(message()->text(), QString("second"));
    }
};

QTEST_MAIN(TestTwoFactorInput)
#include "test_two_factor_input.moc"
