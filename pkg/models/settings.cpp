/*
 * Holds the instance macro for the same settings types that settings.h lists as extern.
 */
#include "pkg/models/settings.h"

KOVA_RECORD_INSTANCES(kova::models, SupportedLanguage, SystemSettingPKI, NetInterface, InterfaceDescription, Migration,
                      Inner, WiegandAction, WiegandCardAction, WiegandOutSettings, CustomUserField, UserFieldsSettings,
                      SystemSetting);
