#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTranslator>

class AgentTranslator {
public:
    // A translator loaded from the embedded catalogue for the locale, owned by the caller,
    // or null when there is none.
    static QTranslator* getTranslator(const QString& locale);
    static bool installTranslator(QCoreApplication& app, QTranslator* translator);
};
