#pragma once

#include <QLocale>
#include <QTranslator>
#include <memory>

// Qt's own texts (context menus, standard dialog buttons) in the user's language, from the
// system's Qt catalogue beside the client's own; null when the system has none for `locale`.
std::unique_ptr<QTranslator> installQtCatalogue(const QLocale& locale);
