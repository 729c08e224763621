/*
 * Answers the dashboard's queries from the users, devices and transaction logs in the storage. The
 * combined view runs its parts side by side through RunAll, while the single views call the same
 * private helpers with the caller's bounds, sort or page. Documents arrive as loose key-value
 * maps, and small readers turn a missing or mistyped field into an empty value instead of an
 * error. A failed query, in contrast, makes the whole request fail.
 */
#include "pkg/component/dashboard/dashboard.h"

#include <cmath>
#include <latch>

#include "pkg/background/background.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/option/page.h"
#include "pkg/models/vocabulary.h"

namespace kova::component::dashboard {
namespace {

namespace rec = shared::record;
namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
using dal::mgo::Document;

// The one result that counts as success, in the rate as well as in the activities.
constexpr std::string_view kSuccess = "success";

// Rounds to two decimals, halves away from zero: 66.6667 becomes 6666.67, then 6667, then 66.67.
double Round2(double v) { return std::round(v * 100) / 100; }

// A missing key or a value that is not a string gives an empty string, so one odd document does
// not spoil the list.
std::string Text(const Document& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.kind() == rec::Any::Kind::String ? it->second.AsString() : std::string();
}

// A missing or mistyped time gives the zero time, which callers cannot tell from a stored zero
// time.
rec::Time TimeOf(const Document& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.kind() == rec::Any::Kind::Time ? it->second.AsTime() : rec::Time{};
}

double Figure(const Document& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.kind() == rec::Any::Kind::Double ? Round2(it->second.AsDouble()) : 0;
}

// Makes a thrown std::exception look like a returned error, so it neither escapes a background
// thread nor leaves RunAll before its wait.
errors::error Guarded(const std::function<errors::error()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return errors::New(e.what());
  }
}

// Runs the jobs at once on background threads (the last on this one) and waits for all; the first
// failure in order wins.
errors::error RunAll(std::vector<std::function<errors::error()>> jobs) {
  // Without this, size() - 1 below would wrap around and back() would be undefined.
  if (jobs.empty()) return nullptr;
  // One slot per job, sized beforehand: the threads write to different elements and the vector
  // never moves, so no lock is needed.
  std::vector<errors::error> results(jobs.size());
  // Counts the background jobs alone. For six jobs it starts at 5 and the sixth runs on this
  // thread; for a single job it starts at 0 and no thread is used.
  std::latch finished(static_cast<std::ptrdiff_t>(jobs.size() - 1));
  for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is by
    // reference and stays valid until the wait below is over.
    background::Go([&, i] {
      // Declared before the job runs, so its destructor counts down after the result is stored,
      // whichever way the lambda is left.
      struct Finish {
        std::latch& latch;
        ~Finish() { latch.count_down(); }
      } finish{finished};
      results[i] = Guarded(jobs[i]);
    });
  }
  results.back() = Guarded(jobs.back());
  // Must come before any return: the background jobs still use this frame's jobs, results and
  // latch. It also makes their results visible to this thread.
  finished.wait();
  // A failure does not stop the other jobs. If the second and the fourth fail, the second's error
  // is returned, whichever finished first.
  for (auto& err : results) {
    if (err) return err;
  }
  return nullptr;
}

// Its methods run on several threads at once during one Dashboard call. That works without a lock
// here because the object does not change after construction; the storage has to allow concurrent
// queries.
class dashboardComponent final : public DashboardComponent {
 public:
  dashboardComponent(dal::mgo::PersistentPtr storage, logger::LoggerPtr logger)
      : storage_(std::move(storage)), logger_(std::move(logger)) {}

  errors::Result<am::DashboardResponse> Dashboard(const Ctx& ctx) override {
    am::DashboardResponse out;
    auto& t = out.Transactions;
    // The six jobs write to separate members of out, so they need no lock, and the captured
    // references stay valid because RunAll returns after the last job has ended.
    auto err = RunAll({
        [&]() -> errors::error {
          auto n = UsersCount(ctx);
          if (!n) return n.err();
          out.Users.Count = *n;
          return nullptr;
        },
        [&]() -> errors::error {
          auto n = DevicesCount(ctx);
          if (!n) return n.err();
          out.Devices.Count = *n;
          return nullptr;
        },
        [&]() -> errors::error {
          // No bounds: the combined view covers the whole log, while TransactionsRate passes on
          // the caller's period.
          auto rate = Rate(ctx, std::nullopt, std::nullopt);
          if (!rate) return rate.err();
          t.Rate = *rate;
          return nullptr;
        },
        [&]() -> errors::error {
          auto speed = TransactionsSpeed(ctx);
          if (!speed) return speed.err();
          t.Speed = *speed;
          return nullptr;
        },
        [&]() -> errors::error {
          auto series = Series(ctx, filter::NewFilters(), option::NewFindOptions());
          if (!series) return series.err();
          t.Series.Items = std::move(*series);
          return nullptr;
        },
        [&]() -> errors::error {
          auto items = Activities(ctx, option::NewFindOptions(option::Sort("timestamp").Asc()));
          if (!items) return items.err();
          t.Activities.Items = std::move(*items);
          t.Activities.Page = 1;
          t.Activities.Size = 20;
          t.Activities.ItemsCount = static_cast<std::int64_t>(t.Activities.Items.size());
          t.Activities.PagesCount = option::PagesCount(t.Activities.ItemsCount, 20);
          return nullptr;
        },
    });
    // One failed part discards the rest; callers never get a half-filled dashboard.
    if (err) return err;
    return out;
  }

  errors::Result<std::int64_t> DevicesCount(const Ctx& ctx) override {
    auto n = storage_->Devices()->CountDocuments(ctx, filter::NewFilters());
    if (!n) return errors::Wrap(n.err());
    return *n;
  }

  errors::Result<std::int64_t> UsersCount(const Ctx& ctx) override {
    auto n = storage_->Users()->CountDocuments(ctx, filter::NewFilters());
    if (!n) return errors::Wrap(n.err());
    return *n;
  }

  errors::Result<am::DashboardTransactionsActivitiesResponse> TransactionsActivities(
      const Ctx& ctx, const am::DashboardActivityQuery& q) override {
    // Zero stands for "not given" and becomes page 1 with 20 items. Other values go on unchanged.
    std::int64_t page = q.Page == 0 ? 1 : q.Page;
    std::int64_t size = q.Size == 0 ? 20 : q.Size;
    auto items = Activities(ctx, option::NewFindOptions(option::Sort("timestamp").Desc(), option::Page(page, size)));
    if (!items) return items.err();
    am::DashboardTransactionsActivitiesResponse out;
    out.Items = std::move(*items);
    out.Page = page;
    out.Size = size;
    out.ItemsCount = static_cast<std::int64_t>(out.Items.size());
    out.PagesCount = option::PagesCount(out.ItemsCount, size);
    return out;
  }

  errors::Result<am::DashboardTransactionsRateResponse> TransactionsRate(const Ctx& ctx,
                                                                         const am::DashboardRateQuery& q) override {
    return Rate(ctx, q.From, q.To);
  }

  errors::Result<am::DashboardTransactionsSeriesResponse> TransactionsSeries(
      const Ctx& ctx, const am::DashboardSeriesQuery& q) override {
    auto f =
        filter::NewFilters(filter::Where("timestamp").GraterThan(q.From), filter::Where("timestamp").LessThan(q.To));
    // The sort is given together with the list of permitted values; the fields to return are added
    // later, in Series.
    auto o = option::NewFindOptions(
        option::Sort(q.Sort).Match(std::span<const std::string_view>(models::TransactionLogsSortPossibleValues)));
    auto items = Series(ctx, f, o);
    if (!items) return items.err();
    am::DashboardTransactionsSeriesResponse out;
    out.Items = std::move(*items);
    return out;
  }

  errors::Result<am::DashboardTransactionsSpeedResponse> TransactionsSpeed(const Ctx& ctx) override {
    // The three figures are read from a single result document, so the ReturnAs names must match
    // the keys read below.
    auto docs = storage_->TransactionLogs()->Aggregate(
        ctx, filter::NewPipeline(filter::Group("elapsedTime").Avg().ReturnAs("avgElapsedTime"),
                                 filter::Group("elapsedTime").Max().ReturnAs("maxElapsedTime"),
                                 filter::Group("elapsedTime").Min().ReturnAs("minElapsedTime")));
    if (!docs) return errors::Wrap(docs.err());
    am::DashboardTransactionsSpeedResponse out;
    // With no result document the response goes back as constructed, and front() is not called on
    // an empty list.
    if (docs->empty()) return out;
    const auto& d = docs->front();
    out.Minimum = Figure(d, "minElapsedTime");
    out.Average = Figure(d, "avgElapsedTime");
    out.Maximum = Figure(d, "maxElapsedTime");
    return out;
  }

 private:
  // Counts successes and failures in two parallel queries and derives the rest from the two
  // numbers, without loading a log entry.
  errors::Result<am::DashboardTransactionsRateResponse> Rate(const Ctx& ctx, std::optional<rec::Time> from,
                                                             std::optional<rec::Time> to) {
    // Both counts go through the same bounds, so their sum describes one period.
    auto bounds = [&](const filter::FiltererRef& result) {
      return filter::NewFilters(result, filter::Where("timestamp").GraterThan(from),
                                filter::Where("timestamp").LessThan(to));
    };
    auto success = bounds(filter::Where("transactionResult").Equal(std::string(kSuccess)));
    // Whatever is not "success" counts as failed, the same split that Activities makes.
    auto failure = bounds(filter::Where("transactionResult").NotEqual(std::string(kSuccess)));
    std::int64_t ok = 0;
    std::int64_t failed = 0;
    auto count = [&](const filter::Filter& f, std::int64_t& out) -> errors::error {
      auto n = storage_->TransactionLogs()->CountDocuments(ctx, f);
      if (!n) return errors::Wrap(n.err());
      out = *n;
      return nullptr;
    };
    // Each job writes its own counter, and both are read after RunAll has waited. If either query
    // fails there is no rate, since one count alone would mislead.
    if (auto err = RunAll({[&] { return count(success, ok); }, [&] { return count(failure, failed); }})) return err;
    return fillTransactionRate(ok, failed);
  }

  errors::Result<std::vector<am::DashboardTransactionsPoint>> Series(const Ctx& ctx, const filter::Filter& f,
                                                                     option::Find o) {
    // o is a copy, so narrowing it here does not touch the caller's options. A key read below must
    // be named here, or it would come back empty.
    option::Returning("timestamp", "transactionResult")->apply(o);
    auto docs = storage_->TransactionLogs()->FindWithFields(ctx, f, o);
    if (!docs) return errors::Wrap(docs.err());
    std::vector<am::DashboardTransactionsPoint> out;
    out.reserve(docs->size());
    // The result text is passed on as stored, unlike in Activities, which reduces it to two words.
    for (const auto& d : *docs) out.push_back({TimeOf(d, "timestamp"), Text(d, "transactionResult")});
    return out;
  }

  errors::Result<std::vector<am::DashboardTransactionsActivity>> Activities(const Ctx& ctx, option::Find o) {
    // The _id is requested for the image address below; the other names match the fields copied in
    // the loop.
    option::Returning("_id", "timestamp", "userGuid", "firstName", "lastName", "transactionType", "transactionResult")
        ->apply(o);
    auto docs = storage_->TransactionLogs()->FindWithFields(ctx, filter::NewFilters(), o);
    if (!docs) return errors::Wrap(docs.err());
    std::vector<am::DashboardTransactionsActivity> out;
    out.reserve(docs->size());
    for (const auto& d : *docs) {
      am::DashboardTransactionsActivity a;
      a.UserGuid = Text(d, "userGuid");
      a.FirstName = Text(d, "firstName");
      a.LastName = Text(d, "lastName");
      a.TransactionType = Text(d, "transactionType");
      // Any other text, even an empty one from a missing field, becomes "failure".
      a.TransactionResult = Text(d, "transactionResult") == kSuccess ? "success" : "failure";
      // Gives the address where the image can be fetched, so the list stays small and no image is
      // loaded here.
      a.AuditFaceImg = "/api/transactionLogs/" + Text(d, "_id") + "/auditFaceImg";
      a.Timestamp = TimeOf(d, "timestamp");
      out.push_back(std::move(a));
    }
    return out;
  }

  dal::mgo::PersistentPtr storage_;
  logger::LoggerPtr logger_;
};

}  // namespace

// Kept apart from the storage code, so the arithmetic can be used without a query.
am::DashboardTransactionsRateResponse fillTransactionRate(std::int64_t successful, std::int64_t failed) {
  am::DashboardTransactionsRateResponse r;
  r.Total = successful + failed;
  r.Successful = successful;
  r.Failed = failed;
  // Skips the division when there are no transactions. With failures alone the rate is likewise
  // left at its initial value.
  if (r.Total > 0 && successful > 0) {
    // The casts avoid integer division, which would turn 2 of 3 into 0. As doubles they give
    // 66.666..., rounded to 66.67.
    r.SuccessRate = Round2(static_cast<double>(successful) / static_cast<double>(r.Total) * 100);
  }
  return r;
}

// Just stores the pointers; no query runs before the first method call.
DashboardComponentPtr New(dal::mgo::PersistentPtr storage, logger::LoggerPtr logger) {
  return std::make_shared<dashboardComponent>(std::move(storage), std::move(logger));
}

}  // namespace kova::component::dashboard
