#pragma once

#include <QLoggingCategory>

// The connection and the handlers it gives to the WebSocket layer log to one category.
Q_DECLARE_LOGGING_CATEGORY(kavroTLSConnection)
