#include "pkg/models/logs.h"

KOVA_RECORD_INSTANCE(kova::models::AuditLogDeviceInfo);
KOVA_RECORD_INSTANCE(kova::models::AuditLogPerson);
KOVA_RECORD_INSTANCE(kova::models::AuditLogWiegandInInfo);
KOVA_RECORD_INSTANCE(kova::models::AuditLogDetails);
KOVA_RECORD_INSTANCE(kova::models::AuditLog);
KOVA_RECORD_INSTANCE(kova::models::TransactionLog);
KOVA_RECORD_INSTANCE(kova::models::Event);
KOVA_RECORD_INSTANCE(kova::models::EventLog);
