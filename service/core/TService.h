#pragma once

#include "TBaseLogger.h"

#include <QCoreApplication>
#include <memory>

class KavroService;
class QTranslator;

// The service's application object: system-locale translator, the service itself, the
// command line and the process-wide logger.
class TService : public QCoreApplication {
public:
    TService(int& argc, char** argv);
    ~TService() override;

    void start();
    void installTranslator();

    // Sets the debug flag of the process-wide logger, creating it on first use.
    static void recreateStaticLogger(bool debug);

    static std::unique_ptr<TKavroLogger> logger;

private:
    QTranslator* systemTranslator = nullptr;
    KavroService* service = nullptr;
};
