/*
 * Names the records of logs.h once more, in one translation unit, for the macro that pairs with
 * the one closing that header.
 */
#include "pkg/api/models/logs.h"

// A record added to the header's list belongs here too; both lists now hold the same names.
KOVA_RECORD_INSTANCES(kova::api::models, ListAuditLogsRequestQuery, ExportAuditLogsQuery, AuditLogResponse,
                      ListAuditLogsResponse, ListTransactionLogsRequestQuery, ExportTransactionLogsQuery,
                      TransactionLogResponse, ListTransactionLogsResponse, DashboardTransactionsRateResponse,
                      DashboardTransactionsSpeedResponse, DashboardTransactionsPoint,
                      DashboardTransactionsSeriesResponse, DashboardTransactionsActivity,
                      DashboardTransactionsActivitiesResponse, DashboardTransactionsResponse, DashboardResponse,
                      DashboardRateQuery, DashboardSeriesQuery, DashboardActivityQuery);
