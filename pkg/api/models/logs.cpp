#include "pkg/api/models/logs.h"

KOVA_RECORD_INSTANCE(kova::api::models::ListAuditLogsRequestQuery);
KOVA_RECORD_INSTANCE(kova::api::models::ExportAuditLogsQuery);
KOVA_RECORD_INSTANCE(kova::api::models::AuditLogResponse);
KOVA_RECORD_INSTANCE(kova::api::models::ListAuditLogsResponse);
KOVA_RECORD_INSTANCE(kova::api::models::ListTransactionLogsRequestQuery);
KOVA_RECORD_INSTANCE(kova::api::models::ExportTransactionLogsQuery);
KOVA_RECORD_INSTANCE(kova::api::models::TransactionLogResponse);
KOVA_RECORD_INSTANCE(kova::api::models::ListTransactionLogsResponse);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardTransactionsRateResponse);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardTransactionsSpeedResponse);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardTransactionsPoint);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardTransactionsSeriesResponse);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardTransactionsActivity);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardTransactionsActivitiesResponse);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardTransactionsResponse);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardResponse);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardRateQuery);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardSeriesQuery);
KOVA_RECORD_INSTANCE(kova::api::models::DashboardActivityQuery);
