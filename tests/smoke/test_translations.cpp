/*
 * Loads the Russian catalogue from the program's embedded resources and checks one known string,
 * so a missing or empty catalogue fails.
 */
#include <QtTest>
#include <QTranslator>

class TestTranslations : public QObject {
    Q_OBJECT
private slots:
    void catalogueIsEmbedded()
    {
        QTranslator t;
        QVERIFY(t.load(QStringLiteral(":/i18n/agent_ru_RU")));
        QCOMPARE(t.translate("KavroService", "Not authorized"), QStringLiteral("Не авторизован"));
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "test_translations.moc"
