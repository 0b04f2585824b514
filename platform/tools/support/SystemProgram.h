#pragma once

#include <string>
#include <vector>

namespace tools {

// Runs a program of the system's own directories (/usr/sbin, /usr/bin, /sbin, /bin; never PATH)
// with the argument list, sharing this process's standard output and error, and waits for it.
// Returns its exit status, 128 + signal number when a signal ended it, 127 when it could not run.
int runSystemProgram(const std::string& name, const std::vector<std::string>& arguments);

// The same, with the program's standard output collected into *output instead of shared.
int runSystemProgram(const std::string& name, const std::vector<std::string>& arguments, std::string* output);

} // namespace tools
