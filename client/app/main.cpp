#include "AgentBuild.h"
#include "AgentTranslator.h"
#include "ApplicationLock.h"
#include "ClientArgs.h"
#include "ClientRunningGuard.h"
#include "CommandLineRun.h"
#include "HandOver.h"
#include "QtCatalogue.h"
#include "TBaseLogger.h"
#include "TMainWnd.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QTranslator>
#include <clocale>
#include <memory>
#include <stdexcept>

Q_LOGGING_CATEGORY(kavroMain, "kavroMain", QtDebugMsg)

// The client's compiled resources live for the whole process. Global scope on purpose: the
// macros declare the resource functions in the enclosing namespace.
static void initClientResources()
{
    Q_INIT_RESOURCE(kavroclient);
}

static void cleanupClientResources()
{
    Q_CLEANUP_RESOURCE(kavroclient);
}

struct ClientResources {
    ClientResources() { initClientResources(); }
    ~ClientResources() { cleanupClientResources(); }
};

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    // Quiet from the first line on: debug output only with "debug".
    const ClientArgs::Preview commandLine = ClientArgs::preview(argc, argv);
    TKavroLogger logger(commandLine.debug);
    if (!commandLine.window)
        return runWithoutWindow(argc, argv);

    // One windowed client per installation; the lock serves nothing else.
    ApplicationLock lock;
    try {
        lock.lock();
    } catch (const std::runtime_error& error) {
        return handOverToRunningClient(error.what());
    }

    ClientResources resources;
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral(KAVRO_SETTINGS_ORGANIZATION));
    QCoreApplication::setApplicationName(QStringLiteral(KAVRO_SETTINGS_APPLICATION));
    QGuiApplication::setQuitOnLastWindowClosed(false);

    std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(QLocale::system().name()));
    AgentTranslator::installTranslator(application, translator.get());
    const std::unique_ptr<QTranslator> qtTexts = installQtCatalogue(QLocale::system());

    ClientArgs::parseArgs(argc, argv);
    qCDebug(kavroMain) << "main";

    int status = 0;
    {
        ClientRunningGuard running;
        TMainWnd window(nullptr);
        status = QApplication::exec();
    }
    return status;
}
