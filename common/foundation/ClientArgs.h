#pragma once

#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <utility>

// The client's command line, parsed once at start. The administrator options exist only
// when the effective uid is 0.
class ClientArgs {
public:
    static ClientArgs& getInstance();

    // What a command line asks for, read before any application object exists; prints nothing
    // and ends nothing.
    struct Preview {
        // The windowed client starts: the line parses, asks for neither help nor the version and
        // holds no administrator option. Anything else runs without a display.
        bool window = false;
        bool debug = false;
    };
    static Preview preview(int argc, char** argv);

    // Ends the program on a parse error (failure status) and after "help" (status 0).
    static void parseArgs(int argc, char** argv);
    static bool isShow();
    static bool isDebug();
    static bool isShowWgStats();
    // "version": the program prints its version and ends.
    static bool isAdmin();
    // Administrator options that were given, in the administrator table's order: those that set
    // something with their non-empty value, those that ask for an action with whatever value.
    static QList<std::pair<QString, QString>>& cliCommands();

    // The administrator table: (option name, untranslated description).
    static const QList<std::pair<QString, const char*>>& adminOptions();

private:
    ClientArgs() = default;
    // Adds the options in table order; returns whether the administrator options were added.
    static bool addOptions(QCommandLineParser& parser);

    bool debug = false;
    bool show = false;
    bool showWgStats = false;
    bool admin = false;
    QList<std::pair<QString, QString>> commands;
};
