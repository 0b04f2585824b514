#pragma once

// Everything of the administrator's JSON configuration and its storage.
#include "Config.h"
#include "ConfigStorage.h"
#include "ConfigTypes.h"
#include "GuiClientConfig.h"
#include "JsonConfig.h"
#include "ProfileCertData.h"
#include "ProfileConfig.h"
#include "ProfileData.h"
#include "ProfileOptions.h"
#include "ProfileSSOData.h"
#include "TerminalProfileData.h"
