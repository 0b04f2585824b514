#pragma once

// The service's command line, parsed once at start.
class ServiceArgs {
public:
    static ServiceArgs& getInstance();

    // Ends the program on a parse error (failure status) and after "help" (status 0).
    static void parseArgs(int argc, char** argv);
    static bool isDebug();
    static bool isIgnoreSslErrors();

private:
    ServiceArgs() = default;

    bool ignoreSslErrors = false;
    bool debug = false;
};
