#pragma once

#include <QCommandLineParser>

namespace command_line {

// Parses argv with Qt's parser, whose options include "help" and "version". An error is printed after the program's
// file name and ends the program with a failure status; "version" prints the program's file name
// and version, "help" the help text with the program's file name, and both end the program with
// status 0.
void processOrExit(QCommandLineParser& parser, int argc, char** argv);

} // namespace command_line
