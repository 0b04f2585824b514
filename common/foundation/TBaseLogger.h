#pragma once

// Process-wide logging set-up: message pattern and the debug filter rules.
// Construction changes Qt's global logging settings; destruction leaves them in force.
class TBaseLogger {
public:
    explicit TBaseLogger(bool debug);
    virtual ~TBaseLogger();

    // Debug messages print only for categories named "kavro*" and only while the flag is set.
    void setDebug(bool debug);
};

class TKavroLogger : public TBaseLogger {
public:
    using TBaseLogger::TBaseLogger;
};
