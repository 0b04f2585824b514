#include "AgentTranslator.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QtTest>
#include <memory>

namespace {

struct Entry {
    QString context;
    QString source;
    QString translation;
};

QList<Entry> readCatalogueSources()
{
    QList<Entry> entries;
    const QDir folder(QStringLiteral(KAVRO_SOURCE_DIR "/common/i18n/ru_RU"));
    for (const QString& name : folder.entryList({QStringLiteral("*.ts")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QXmlStreamReader xml(&file);
        QString context;
        Entry entry;
        while (!xml.atEnd()) {
            if (!xml.readNextStartElement())
                continue;
            if (xml.name() == QLatin1String("name"))
                context = xml.readElementText();
            else if (xml.name() == QLatin1String("source"))
                entry = {context, xml.readElementText(), {}};
            else if (xml.name() == QLatin1String("translation")) {
                entry.translation = xml.readElementText();
                entries << entry;
            }
        }
    }
    return entries;
}

QStringList placeholders(const QString& text)
{
    QStringList found;
    for (const auto& match : QRegularExpression(QStringLiteral("%\\d")).globalMatch(text))
        found << match.captured();
    found.sort();
    return found;
}

} // namespace

class TestAgentTranslator : public QObject {
    Q_OBJECT
private slots:
    void getTranslator_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("loads");
        QTest::newRow("ru_RU") << "ru_RU" << true;
        QTest::newRow("ru_RU.UTF-8") << "ru_RU.UTF-8" << true;
        QTest::newRow("en_US") << "en_US" << false;
        QTest::newRow("ru_UA") << "ru_UA" << false;
        QTest::newRow("ru") << "ru" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("path escape") << "../../etc/passwd" << false;
    }
    void getTranslator()
    {
        QFETCH(QString, locale);
        QFETCH(bool, loads);
        std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(locale));
        QCOMPARE(translator != nullptr, loads);
        if (translator)
            QCOMPARE(translator->translate("UserSession", "Not authorized"), QStringLiteral("Не авторизован"));
    }

    void installTranslator()
    {
        QVERIFY(!AgentTranslator::installTranslator(*QCoreApplication::instance(), nullptr));
        QTranslator empty;
        QVERIFY(!AgentTranslator::installTranslator(*QCoreApplication::instance(), &empty));
        std::unique_ptr<QTranslator> russian(AgentTranslator::getTranslator(QStringLiteral("ru_RU")));
        QVERIFY(AgentTranslator::installTranslator(*QCoreApplication::instance(), russian.get()));
        QCOMPARE(QCoreApplication::translate("ServiceArgs", "Ignore SSL certificate errors."),
                 QStringLiteral("Игнорировать ошибки SSL сертификата."));
        QCoreApplication::removeTranslator(russian.get());
    }

    // Every source entry is compiled into the embedded catalogue, translated, with the same
    // placeholders; each context holds at least the entries of the base catalogue (later
    // components may add their own).
    void catalogueIsCompleteAndConsistent()
    {
        const QList<Entry> entries = readCatalogueSources();
        const QMap<QString, int> expected = {
            {"AgentTray", 14}, {"Authorization", 18}, {"ClientArgs", 11}, {"ClientConnection", 6},
            {"DeviceSession", 2}, {"EnterCredentials", 5}, {"KavroService", 2}, {"ProfileAuthorization", 6},
            {"ProfileControl", 5}, {"ProfileEditor", 11}, {"ProfilesControl", 2}, {"ServiceArgs", 3},
            {"TMainWnd", 7}, {"TwoFactorInput", 5}, {"UTMAuthorization", 13}, {"UpdateManager", 8},
            {"UserSession", 11}, {"WireguardStatisticModel", 6},
        };
        QMap<QString, int> counted;
        for (const Entry& entry : entries)
            ++counted[entry.context];
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QVERIFY2(counted.value(it.key()) >= it.value(), qPrintable(it.key()));

        QTranslator catalogue;
        QVERIFY(catalogue.load(QStringLiteral(":/i18n/agent_ru_RU")));
        for (const Entry& entry : entries) {
            const QString where = entry.context + QStringLiteral(": ") + entry.source;
            QVERIFY2(!entry.translation.isEmpty(), qPrintable(where));
            QCOMPARE(catalogue.translate(entry.context.toUtf8().constData(), entry.source.toUtf8().constData()),
                     entry.translation);
            QVERIFY2(placeholders(entry.translation) == placeholders(entry.source), qPrintable(where));
            if (entry.source == QLatin1String("Kavro Client"))
                QCOMPARE(entry.translation, entry.source);
            else
                QVERIFY2(entry.translation.contains(QRegularExpression(QStringLiteral("[а-яА-ЯёЁ]"))), qPrintable(where));
        }
    }
};

QTEST_GUILESS_MAIN(TestAgentTranslator)
#include "test_agent_translator.moc"
