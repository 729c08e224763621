#pragma once
// The dashboard figures, read straight from the users, terminals and transaction logs.
#include <cstdint>
#include <memory>

#include "pkg/api/models/logs.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace kova::component::dashboard {

namespace am = api::models;
using Ctx = context::Context;

class DashboardComponent {
 public:
  virtual ~DashboardComponent() = default;
  // Everything at once, from six concurrent reads.
  virtual errors::Result<am::DashboardResponse> Dashboard(const Ctx& ctx) = 0;
  virtual errors::Result<std::int64_t> DevicesCount(const Ctx& ctx) = 0;
  // One page of the newest transactions.
  virtual errors::Result<am::DashboardTransactionsActivitiesResponse> TransactionsActivities(
      const Ctx& ctx, const am::DashboardActivityQuery& q) = 0;
  virtual errors::Result<am::DashboardTransactionsRateResponse> TransactionsRate(const Ctx& ctx,
                                                                                 const am::DashboardRateQuery& q) = 0;
  virtual errors::Result<am::DashboardTransactionsSeriesResponse> TransactionsSeries(
      const Ctx& ctx, const am::DashboardSeriesQuery& q) = 0;
  virtual errors::Result<am::DashboardTransactionsSpeedResponse> TransactionsSpeed(const Ctx& ctx) = 0;
  virtual errors::Result<std::int64_t> UsersCount(const Ctx& ctx) = 0;
};
using DashboardComponentPtr = std::shared_ptr<DashboardComponent>;

DashboardComponentPtr New(dal::mgo::PersistentPtr storage, logger::LoggerPtr logger);

// The rate answer from the two counts: the success rate in percent with two decimals.
am::DashboardTransactionsRateResponse fillTransactionRate(std::int64_t successful, std::int64_t failed);

}  // namespace kova::component::dashboard
