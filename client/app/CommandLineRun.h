#pragma once

// The client's runs that need no display, no tray and no single-instance lock: the help text, the
// version, command-line errors and the administrator runs. Gives the exit status; help and errors end the
// program inside.
int runWithoutWindow(int argc, char** argv);
