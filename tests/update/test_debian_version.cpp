// The update's version order against dpkg's own: cases where Debian's order differs from a plain
// number or text comparison, and versions that must not be compared at all.
#include "DebianVersion.h"

#include <QtTest>

class TestDebianVersion : public QObject {
    Q_OBJECT
private slots:
    void order_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<bool>("later");
        QTest::addColumn<bool>("comparable");
        QTest::newRow("next build") << "20.1.653.0" << "20.1.652.0" << true << true;
        QTest::newRow("same") << "20.1.652.0" << "20.1.652.0" << false << true;
        QTest::newRow("older") << "20.1.600.0" << "20.1.652.0" << false << true;
        QTest::newRow("numbers, not text") << "20.1.1000.0" << "20.1.652.0" << true << true;
        QTest::newRow("pre-release sorts before") << "20.1.652.0~rc1" << "20.1.652.0" << false << true;
        QTest::newRow("rebuild sorts after") << "20.1.652.0+b1" << "20.1.652.0" << true << true;
        QTest::newRow("letters before other characters") << "1.0a" << "1.0+" << false << true;
        QTest::newRow("revision") << "20.1.652.0-2" << "20.1.652.0-1" << true << true;
        QTest::newRow("epoch outranks") << "1:1.0" << "20.1.652.0" << true << true;
        QTest::newRow("empty") << "" << "20.1.652.0" << false << false;
        QTest::newRow("option-like") << "-1" << "20.1.652.0" << false << false;
        QTest::newRow("blank inside") << "99 .0" << "20.1.652.0" << false << false;
        QTest::newRow("not starting with a digit") << "v99" << "20.1.652.0" << false << false;
        // Passes the character check; dpkg only warns about it, and a warning refuses.
        QTest::newRow("malformed epoch") << "1:x99" << "20.1.652.0" << false << false;
    }

    void order()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, reference);
        QFETCH(bool, later);
        QFETCH(bool, comparable);
        QString problem = QStringLiteral("stale");
        QCOMPARE(DebianVersion::isLater(candidate, reference, &problem), later);
        QVERIFY2(problem.isEmpty() == comparable, qPrintable(problem));
    }
};

QTEST_GUILESS_MAIN(TestDebianVersion)
#include "test_debian_version.moc"
