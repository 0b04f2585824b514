// antivirus_collector_probe ROOT: chroots into ROOT (needs root), runs the antivirus collector
// there and prints the products it found as one JSON array. Exit status 2 when the chroot fails.
#include "AntivirusInfoCollector.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <unistd.h>

#ifdef KAVRO_SANITIZED
// The leak checker reads /proc, which is gone once this probe has chrooted: leak checking is off
// for this process only.
extern "C" int __lsan_is_turned_off()
{
    return 1;
}
#endif

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2 || chroot(argv[1]) != 0 || chdir("/") != 0) {
        std::perror("chroot");
        return 2;
    }
    QList<QSharedPointer<Ztna::AVInfo>> products;
    Ztna::AntivirusInfoCollector().collectAvInfo(products);
    QJsonArray found;
    for (const auto& product : std::as_const(products)) {
        found.append(QJsonObject{
            {QStringLiteral("active"), product->active},
            {QStringLiteral("name"), product->name},
            {QStringLiteral("version"), product->version},
            {QStringLiteral("daysSinceUpdate"), product->daysSinceUpdate},
            {QStringLiteral("daysSinceScan"), product->daysSinceScan},
        });
    }
    std::fputs(QJsonDocument(found).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}
