/*
 * Loads an embedded translation for a locale and installs it in the application. The result of
 * getTranslator can go straight to installTranslator: a failed load gives null, which is turned
 * down with false.
 */
#include "AgentTranslator.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(kavroTranslator, "kavroTranslator", QtDebugMsg)

QTranslator* AgentTranslator::getTranslator(const QString& locale)
{
    qCDebug(kavroTranslator) << "getTranslator";
    // Created without a parent, so no other object deletes it; a failed load has to delete it
    // here.
    auto* translator = new QTranslator;
    // Qt's default search cuts the name back at "_" or "." on a miss, so "ru_RU.UTF-8" loads too.
    if (translator->load(QStringLiteral(":/i18n/agent_") + locale)) {
        qCDebug(kavroTranslator).noquote() << "SUCCESS Load translation: Current system locale: " + locale;
        return translator;
    }
    delete translator;
    qCDebug(kavroTranslator).noquote() << "FAILED Load translation: Current system locale: " + locale;
    return nullptr;
}

bool AgentTranslator::installTranslator(QCoreApplication& app, QTranslator* translator)
{
    qCDebug(kavroTranslator) << "installTranslator";
    if (!translator) {
        qCDebug(kavroTranslator) << "FAILED install translator to app. Translator is nullptr";
        return false;
    }
    if (translator->isEmpty()) {
        qCDebug(kavroTranslator) << "FAILED install translator to app. Translator is empty";
        return false;
    }
    // The application does not take ownership, so the translator must stay alive for as long as it
    // is installed.
    if (!app.installTranslator(translator)) {
        qCDebug(kavroTranslator) << "FAILED install translator to app.";
        return false;
    }
    qCDebug(kavroTranslator) << "SUCCESS install translator to app.";
    return true;
}
