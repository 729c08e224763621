#include "pkg/models/settings.h"

KOVA_RECORD_INSTANCE(kova::models::SupportedLanguage);
KOVA_RECORD_INSTANCE(kova::models::SystemSettingPKI);
KOVA_RECORD_INSTANCE(kova::models::NetInterface);
KOVA_RECORD_INSTANCE(kova::models::InterfaceDescription);
KOVA_RECORD_INSTANCE(kova::models::Migration);
KOVA_RECORD_INSTANCE(kova::models::Inner);
KOVA_RECORD_INSTANCE(kova::models::WiegandAction);
KOVA_RECORD_INSTANCE(kova::models::WiegandCardAction);
KOVA_RECORD_INSTANCE(kova::models::WiegandOutSettings);
KOVA_RECORD_INSTANCE(kova::models::CustomUserField);
KOVA_RECORD_INSTANCE(kova::models::UserFieldsSettings);
KOVA_RECORD_INSTANCE(kova::models::SystemSetting);
