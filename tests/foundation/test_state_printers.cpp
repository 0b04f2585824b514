/*
 * Checks the text that the debug stream operators write for States, DeviceVpnStates and Levels,
 * and that the three enums work as meta types. Data tables pair numbers with expected texts,
 * including numbers without an enumerator. Each row goes through checkPrinted, which calls printed
 * once with automatic spacing and once without.
 */
#include "States.h"

#include <QtTest>

namespace {

template <typename Enum>
QString printed(Enum value, bool spacing)
{
    QString text;
    {
        // QDebug may hold text back until it is destroyed, so the inner block ends before the
        // string is returned.
        QDebug debug(&text);
        if (!spacing)
            debug.nospace();
        // The bar marks where the output of the value ends, which makes a space after it, or a
        // missing one, visible.
        debug << value << "|";
    }
    return text;
}

} // namespace

class TestStatePrinters : public QObject {
    Q_OBJECT
private slots:
    void states_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        // The quotes belong to the expected output, because QDebug puts them around a QString.
        QTest::newRow("0") << 0 << "\"Unauthorized state\"";
        QTest::newRow("1") << 1 << "\"Error state\"";
        QTest::newRow("2") << 2 << "\"Authorized state\"";
        QTest::newRow("3") << 3 << "\"Processing state\"";
        QTest::newRow("4") << 4 << "\"Required 2FA\"";
        QTest::newRow("5") << 5 << "\"NotConnected state\"";
        QTest::newRow("6") << 6 << "\"Connecting state\"";
        QTest::newRow("7") << 7 << "\"Connected state\"";
        // 8 is the first number past the known states, and 255 the largest that fits the one-byte
        // type.
        QTest::newRow("8 prints nothing") << 8 << "";
        QTest::newRow("255 prints nothing") << 255 << "";
    }
    void states()
    {
        QFETCH(int, value);
        QFETCH(QString, text);
        checkPrinted(States(value), text);
    }

    void deviceVpnStates_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "\"Unauthorized state\"";
        QTest::newRow("1") << 1 << "\"Error state\"";
        QTest::newRow("2") << 2 << "\"Authorized state\"";
        QTest::newRow("3") << 3 << "\"Processing state\"";
        // The number 4 has a text in States but none here, so the two printers cannot share one
        // table.
        QTest::newRow("4 prints nothing") << 4 << "";
    }
    void deviceVpnStates()
    {
        QFETCH(int, value);
        QFETCH(QString, text);
        checkPrinted(DeviceVpnStates(value), text);
    }

    void levels_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "\"Information\"";
        QTest::newRow("1") << 1 << "\"Warning\"";
        QTest::newRow("2") << 2 << "\"Error\"";
        QTest::newRow("3 prints nothing") << 3 << "";
    }
    void levels()
    {
        QFETCH(int, value);
        QFETCH(QString, text);
        checkPrinted(Levels(value), text);
    }

    void typesAreRegisteredMetaTypes()
    {
        QVariant state = QVariant::fromValue(States::Required2FA);
        QCOMPARE(state.value<States>(), States::Required2FA);
        QVariant level = QVariant::fromValue(Levels::Error);
        QCOMPARE(level.value<Levels>(), Levels::Error);
        QVERIFY(QMetaType::fromType<DeviceVpnStates>().isValid());
        QCOMPARE(sizeof(States), size_t(1));
        QCOMPARE(sizeof(DeviceVpnStates), size_t(1));
        QCOMPARE(sizeof(Levels), size_t(1));
    }

private:
    // The text is followed by a space only when spacing is on; an unknown value writes nothing,
    // not even the space.
    template <typename Enum>
    void checkPrinted(Enum value, const QString& text)
    {
        // With spacing, value 7 gives "Connected state", a space, the bar and the space QDebug
        // adds after it; value 8 gives just the bar and that last space.
        QCOMPARE(printed(value, true), text.isEmpty() ? QStringLiteral("| ") : text + QStringLiteral(" | "));
        QCOMPARE(printed(value, false), text + QStringLiteral("|"));
    }
};

QTEST_GUILESS_MAIN(TestStatePrinters)
#include "test_state_printers.moc"
