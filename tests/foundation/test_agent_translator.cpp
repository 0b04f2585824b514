/*
 * Checks the Russian catalogue from two sides: the .ts files in the source tree, read as XML, and
 * the compiled catalogue embedded as a resource. The parsed entries give the expected texts, which
 * are then looked up in the compiled catalogue, so a text missing on either side is found. A
 * separate table lists the texts expected under each context. The remaining tests cover which
 * locale names load a translator and when installing one succeeds.
 */
#include "AgentTranslator.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>
#include <QtTest>
#include <memory>

namespace {

// One message of a .ts file. Context and source together form the lookup key, so the same source
// may occur in several contexts with different translations.
struct Entry {
    QString context;
    QString source;
    QString translation;
};

// The text of a <translation>: its own, or for a plural entry the first of its <numerusform>s,
// which a lookup without a count gives.
QString translationText(QXmlStreamReader& xml)
{
    // The reader must stand on the start tag of the translation. The loop consumes everything up
    // to its end tag, so the caller continues with the next element.
    QString text;
    bool plural = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // Once a plural form has been read, the white space between the forms is ignored.
        if (token == QXmlStreamReader::Characters && !plural)
            text += xml.text();
        else if (token == QXmlStreamReader::StartElement && xml.name() == QLatin1String("numerusform")) {
            const QString form = xml.readElementText();
            // Assigns instead of appending, which drops the white space collected before the first
            // form. Later forms are still read, to move the reader on, but not used.
            if (!plural)
                text = form;
            plural = true;
        } else if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("translation"))
            break;
    }
    // Malformed XML also ends the loop, and then the text collected so far is returned.
    return text;
}

// Walks each .ts file as a flat run of start tags and relies on their order: a context's name
// comes before its messages, and a source before its translation. An entry is added only when its
// translation element is reached, so a message without one does not appear.
QList<Entry> readCatalogueSources()
{
    QList<Entry> entries;
    const QDir folder(QStringLiteral(KAVRO_SOURCE_DIR "/common/i18n/ru_RU"));
    for (const QString& name : folder.entryList({QStringLiteral("*.ts")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        // A file that cannot be read is skipped without an error here; its texts are then missing
        // in catalogueHoldsEveryShownText.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QXmlStreamReader xml(&file);
        QString context;
        Entry entry;
        while (!xml.atEnd()) {
            // Returns false at each end tag, not just at the end of the file. Going on instead of
            // stopping is what takes the walk out of one message and into the next.
            if (!xml.readNextStartElement())
                continue;
            if (xml.name() == QLatin1String("name"))
                context = xml.readElementText();
            else if (xml.name() == QLatin1String("source"))
                entry = {context, xml.readElementText(), {}};
            else if (xml.name() == QLatin1String("translation")) {
                // Stays empty for an element without text, which catalogueIsCompleteAndConsistent
                // reports as untranslated.
                entry.translation = translationText(xml);
                entries << entry;
            }
        }
    }
    return entries;
}

// Sorted, because a translation may use the placeholders in another order: "%1 of %2" and "%2: %1"
// both give %1, %2. Repeats are kept, so a placeholder used twice in the source must occur twice
// in the translation.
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
        // A locale from the environment often carries its encoding, and that suffix must not
        // prevent the match.
        QTest::newRow("ru_RU.UTF-8") << "ru_RU.UTF-8" << true;
        QTest::newRow("en_US") << "en_US" << false;
        // The language alone does not decide: another region, or no region as in the next row,
        // loads nothing.
        QTest::newRow("ru_UA") << "ru_UA" << false;
        QTest::newRow("ru") << "ru" << false;
        QTest::newRow("empty") << "" << false;
        // The locale must not work as a path to some other file.
        QTest::newRow("path escape") << "../../etc/passwd" << false;
    }
    void getTranslator()
    {
        QFETCH(QString, locale);
        QFETCH(bool, loads);
        // The caller owns the returned translator, which is null for a locale without a catalogue.
        std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(locale));
        QCOMPARE(translator != nullptr, loads);
        // A non-null pointer alone could still be an empty translator, so one known text is looked
        // up as well.
        if (translator)
            QCOMPARE(translator->translate("UserSession", "Not authorized"), QStringLiteral("Не авторизован"));
    }

    void installTranslator()
    {
        // Neither a null pointer nor a translator without any messages counts as installed; both
        // give false.
        QVERIFY(!AgentTranslator::installTranslator(*QCoreApplication::instance(), nullptr));
        QTranslator empty;
        QVERIFY(!AgentTranslator::installTranslator(*QCoreApplication::instance(), &empty));
        std::unique_ptr<QTranslator> russian(AgentTranslator::getTranslator(QStringLiteral("ru_RU")));
        QVERIFY(AgentTranslator::installTranslator(*QCoreApplication::instance(), russian.get()));
        // Goes through the application and not the translator object, so it shows that the
        // installation took effect.
        QCOMPARE(QCoreApplication::translate("ServiceArgs", "Ignore SSL certificate errors."),
                 QStringLiteral("Игнорировать ошибки SSL сертификата."));
        // The application is shared by all tests here, so the translator is taken out again before
        // the pointer deletes it.
        QCoreApplication::removeTranslator(russian.get());
    }

    // Every source entry is compiled into the embedded catalogue, translated, with the same
    // placeholders; the option contexts hold at least their options (later ones may add more).
    void catalogueIsCompleteAndConsistent()
    {
        const QList<Entry> entries = readCatalogueSources();
        // The option descriptions; the texts of every other context are checked one by one below.
        const QMap<QString, int> expected = {{"ClientArgs", 11}, {"ServiceArgs", 3}};
        // Counts entries per context; a context seen for the first time starts at 0.
        QMap<QString, int> counted;
        for (const Entry& entry : entries)
            ++counted[entry.context];
        // value() gives 0 for a context that is absent, so a context missing from the sources
        // fails here under its name.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QVERIFY2(counted.value(it.key()) >= it.value(), qPrintable(it.key()));

        QTranslator catalogue;
        // Loaded directly and never installed, so the lookups below see this catalogue alone.
        QVERIFY(catalogue.load(QStringLiteral(":/i18n/agent_ru_RU")));
        for (const Entry& entry : entries) {
            const QString where = entry.context + QStringLiteral(": ") + entry.source;
            QVERIFY2(!entry.translation.isEmpty(), qPrintable(where));
            // Compares the compiled text with the .ts text, so a catalogue built from older
            // sources fails even if it has an entry for the key.
            QCOMPARE(catalogue.translate(entry.context.toUtf8().constData(), entry.source.toUtf8().constData()),
                     entry.translation);
            // A placeholder lost in translation would drop its value from the shown message, and
            // an extra one would stay visible as "%2".
            QVERIFY2(placeholders(entry.translation) == placeholders(entry.source), qPrintable(where));
            // This one source must stay exactly as it is. Every other translation needs at least
            // one Cyrillic letter, which catches English text copied over as its own translation.
            // The letter ё is listed separately because it lies outside the range а-я.
            if (entry.source == QLatin1String("Kavro Client"))
                QCOMPARE(entry.translation, entry.source);
            else
                QVERIFY2(entry.translation.contains(QRegularExpression(QStringLiteral("[а-яА-ЯёЁ]"))), qPrintable(where));
        }
    }

    // Every text the components show is in the catalogue under its class, translated.
    void catalogueHoldsEveryShownText_data()
    {
        QTest::addColumn<QStringList>("sources");
        // The row name is also the translation context, which the test reads back from the data
        // tag. Each string must match its source exactly, including dots, quotes and placeholders,
        // because the source text is the lookup key.
        QTest::newRow("AgentTray") << QStringList{"2FA checking", "Authorization is in progress...", "Authorized",
            "Cancel", "Connecting to the Service...", "Error", "Kavro Client", "Inactive state", "Information",
            "Quit", "Show", "Unauthorize", "Unauthorized", "Warning"};
        QTest::newRow("Authorization") << QStringList{"2FA checking", "Connected to the Service",
            "Connecting to the Service", "Failed to start SSO authorization: '%1'",
            "Failed to start password authorization: '%1'", "Failed to start unauthorization: '%1'",
            "Message from the Service: '%1'", "Reconnecting after the error: '%1'", "Reconnection request canceled",
            "Restarting the connection to the Service", "SSO authorization context is not allocated",
            "SSOGenToken failed: '%1'", "Server is empty", "domain is empty", "login is empty",
            "no connection to the Service", "password is empty",
            "runtime error: failed to convert ProfileInfoBase to concrete profile"};
        // Literals split over two lines are joined by the compiler and stand for one source text.
        QTest::newRow("ClientConnection") << QStringList{"Application is already running",
            "Error connecting Kavro Device VPN. %1", "Kavro Device VPN connected. %1",
            "Kavro Device VPN connecting. %1", "Kavro Device VPN disconnected. %1", "Wrong request",
            "Unable to restore DNS servers. This is tried again at the next connection and at the next start of the "
            "service."};
        QTest::newRow("CommandLineHelp") << QStringList{"Displays version information."};
        QTest::newRow("DeviceSession") << QStringList{"Agent update required", "Update completed"};
        QTest::newRow("EnterCredentials") << QStringList{"Cancel", "Enter credentials", "OK", "User login:",
            "User password:"};
        QTest::newRow("KavroService") << QStringList{"Failed to listen on server socket", "Not authorized"};
        QTest::newRow("ProfileAuthorization") << QStringList{"Authorization", "Authorize", "Cancel", "Form",
            "Select Profile", "Unauthorize", "Waiting for the credential store to be unlocked...",
            "The credential store is locked: the saved password cannot be read, so it is asked for.",
            "The credential store is unavailable: the saved password cannot be read, so it is asked for."};
        QTest::newRow("ProfileControl") << QStringList{"Are you sure you want to delete your profile: '%1'?",
            "Cancel", "Delete", "Deleting a profile", "Form"};
        QTest::newRow("ProfileEditor") << QStringList{"Cancel", "Connect automatically", "Domain", "Form", "Login",
            "Password", "Profile editing", "Profile name", "Save", "Save password", "Server"};
        QTest::newRow("ProfilesControl") << QStringList{"Create a profile", "Settings"};
        QTest::newRow("TMainWnd") << QStringList{"Failed to delete profile: '%1'", "Failed to edit profile: '%1'",
            "Failed to start authorization: '%1'", "Kavro Client", "Server: ", "incorrect profile index = '%1'",
            "profile is not selected"};
        QTest::newRow("TwoFactorInput") << QStringList{"2FA code", "2FA input", "Cancel", "Confirm", "Form"};
        QTest::newRow("UTMAuthorization") << QStringList{"Error parsing JSON", "Error sending to the socket",
            "Received JSON is not an object", "SSL errors that occurred during the redirect request: %1",
            "SSO authorization protocol is broken", "Socket SSL errors: %1", "Socket error: %1",
            "TLS connection is closed", "UTM pong response timeout has expired", "UTM response timeout has expired",
            "Unauthorized successfully: %1", "Unsanctioned disconnect", "Wireguard VPN-tunnel is closed"};
        // A text such as "Socket SSL errors: %1" also stands under UTMAuthorization. Lookups are
        // made per context, so each context needs its own entry.
        QTest::newRow("UpdateManager") << QStringList{"Create dir failed: %1", "Download error: %1",
            "Failed to flush unwritten data to file", "Failed to open installer file for writing: %1",
            "Failed to write data to file", "Invalid URL for downloading update: %1", "Socket SSL errors: %1",
            "The update installer failed to start", "The update package is not signed by a trusted key"};
        QTest::newRow("UserSession") << QStringList{"2FA checking",
            "Agent is being updated, installer is downloading...",
            "Agent is being updated, installer is launching...", "Agent update canceled", "Agent update failed: %1",
            "Already unauthorized", "Authorization canceled", "Authorization process started", "Not authorized",
            "Successfully authorized", "Successfully unauthorized"};
        QTest::newRow("WireguardStatisticModel") << QStringList{"Dropped", "Handshake", "Received", "Sent",
            "Session", "Wireguard Statistic"};
    }
    void catalogueHoldsEveryShownText()
    {
        QFETCH(QStringList, sources);
        const QString context = QString::fromLatin1(QTest::currentDataTag());
        // Only the sources of this row's context count; the same text under another class does not
        // help.
        QSet<QString> present;
        for (const Entry& entry : readCatalogueSources()) {
            if (entry.context == context)
                present.insert(entry.source);
        }
        QTranslator catalogue;
        QVERIFY(catalogue.load(QStringLiteral(":/i18n/agent_ru_RU")));
        for (const QString& source : sources) {
            // Fails when the text is missing from the .ts files, while the next check fails when
            // the compiled catalogue has no translation for it. A failure thus shows which of the
            // two lacks it.
            QVERIFY2(present.contains(source), qPrintable(source));
            // translate() returns an empty string for an unknown key instead of the source text,
            // so an empty result means that no translation was found.
            QVERIFY2(!catalogue.translate(context.toUtf8().constData(), source.toUtf8().constData()).isEmpty(),
                     qPrintable(source));
        }
    }
};

// A core application is enough: the texts are checked as strings, and no window is created.
QTEST_GUILESS_MAIN(TestAgentTranslator)
#include "test_agent_translator.moc"
