/*
 * Applies KOVA_RECORD_INSTANCES to the eight records that logs.h declares.
 */
#include "pkg/models/logs.h"

KOVA_RECORD_INSTANCES(kova::models, AuditLogDeviceInfo, AuditLogPerson, AuditLogWiegandInInfo, AuditLogDetails,
                      AuditLog, TransactionLog, Event, EventLog);
