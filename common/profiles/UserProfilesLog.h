#pragma once

#include <QLoggingCategory>

// Shared by the profile classes and the saved-password functions.
Q_DECLARE_LOGGING_CATEGORY(kavroUserProfiles)
