#pragma once

#include <QLoggingCategory>

// The one log category of an authorization and its parts.
Q_DECLARE_LOGGING_CATEGORY(kavroUTMAuthorization)
