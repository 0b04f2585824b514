/*
 * Loads the system's qtbase translation and installs it in the application; the caller must keep
 * the returned translator for as long as it is used.
 */
#include "QtCatalogue.h"

#include <QCoreApplication>
#include <QLibraryInfo>

std::unique_ptr<QTranslator> installQtCatalogue(const QLocale& locale)
{
    auto translator = std::make_unique<QTranslator>();
    // Either failure returns null and destroys the translator, so the caller never holds one that
    // is not installed.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        || !QCoreApplication::installTranslator(translator.get()))
        return nullptr;
    return translator;
}
