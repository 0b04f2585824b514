/*
 * Defines the profile code's log category, enabled from debug level up.
 */
#include "UserProfilesLog.h"

Q_LOGGING_CATEGORY(kavroUserProfiles, "kavroUserProfiles", QtDebugMsg)
