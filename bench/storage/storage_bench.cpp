// Cost of FindOne by id and InsertOne through the repositories against the same calls made
// directly with libmongoc, on one devdb started here (or the server of --uri URI).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pkg/dal/mgo/devdb_process.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/logger/testing.h"
#include "pkg/shared/guid/guid.h"

namespace mgo = kova::dal::mgo;
namespace filter = kova::dal::queries::filter;
using Clock = std::chrono::steady_clock;

namespace {

// Measure makes 300 warm-up calls and three runs of this many, 9300 calls in all, so each insert
// measurement adds 9300 documents to the collection.
constexpr int kRounds = 3000;

// Mean microseconds per call of the best of three runs.
double Measure(const std::function<void()>& call) {
  // Untimed calls first, so that one-off costs such as opening connections stay out of the result.
  for (int i = 0; i < kRounds / 10; ++i) call();
  double best = 1e18;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) call();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
    // The lowest mean is kept because interference from other work can only add time.
    best = std::min(best, us);
  }
  return best;
}

// Overhead is relative to the direct call: 100 us direct and 125 us through the repository print
// as +25.0 %.
void Report(const char* what, double direct, double repo) {
  std::printf("%-10s direct %8.1f us   repository %8.1f us   overhead %+6.1f %%\n", what, direct, repo,
              (repo / direct - 1) * 100);
}

kova::models::User SampleUser() {
  kova::models::User u;
  u.FirstName = "Ann";
  u.LastName = "Lee";
  u.Department = "Operations";
  u.Status = "active";
  u.Cards.push_back({std::string("f1"), 1234, 5, "", "26 bit"});
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  kova::dal::mgo::testing::DevDBProcess server;
  std::string uri;
  // Any other argument count or flag falls through to starting a scratch server.
  if (argc == 3 && std::strcmp(argv[1], "--uri") == 0) {
    uri = argv[2];
  } else {
    if (!server.StartScratch(KOVA_DEVDB_BIN, "kova-storage-bench", "bench")) {
      std::fprintf(stderr, "could not start devdb\n");
      return 1;
    }
    uri = "mongodb://root:bench@" + server.address() + "/?replicaSet=rs0&authSource=admin";
  }
  auto log = std::make_shared<kova::logger::RecordingLogger>(kova::logger::Level::Error);
  auto ctx = kova::context::Background();
  auto storage = mgo::NewPersistent(ctx, log, {mgo::DBName("bench"), mgo::ConnectionString(uri)});
  if (!storage.ok()) {
    std::fprintf(stderr, "%s\n", kova::errors::Text(storage.err()).c_str());
    return 1;
  }
  auto users = (*storage)->Users();
  // Shared by both insert measurements, and the "d" and "r" prefixes keep the UserIDs apart: the
  // direct side starts at d0, the repository side at r9300.
  int serial = 0;
  auto user = SampleUser();
  user.UserID = "seed";
  std::string id = *users->InsertOne(ctx, user);

  mgo::InitDriver();
  // Declaration order matters: locals are destroyed in reverse, so the collection goes before the
  // client it came from.
  mgo::UriPtr u(mongoc_uri_new(uri.c_str()));
  mgo::ClientPtr client(mongoc_client_new_from_uri(u.get()));
  mgo::CollectionPtr coll(mongoc_client_get_collection(client.get(), "bench", "users"));

  double directFind = Measure([&] {
    // Filter and options are rebuilt on each call because the repository side also builds its
    // filter inside the timed call.
    mgo::Doc f = mgo::Doc::Adopt(BCON_NEW("_id", BCON_UTF8(id.c_str())));
    // With limit 1 and singleBatch the server closes the cursor with its first reply, so one round
    // trip is measured.
    mgo::Doc opts = mgo::Doc::Adopt(BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true)));
    mgo::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), f.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    // The document belongs to the cursor, so it has to be decoded while the cursor is still alive.
    if (!mongoc_cursor_next(cursor.get(), &doc)) std::abort();
    kova::models::User out;
    if (kova::shared::record::FromBson(doc, out)) std::abort();
  });
  double repoFind = Measure([&] {
    auto r = users->FindOne(ctx, filter::NewFilters(filter::WhereID().Equal(id)), {});
    // An error and an empty result both abort, since a lookup that finds nothing would distort the
    // timing.
    if (!r.ok() || !*r) std::abort();
  });
  Report("FindOne", directFind, repoFind);

  double directInsert = Measure([&] {
    kova::models::User v = user;
    // The direct path must supply its own ID; the repository path passes none and InsertOne hands
    // one back.
    v.ID = kova::shared::guid::New();
    v.UserID = "d" + std::to_string(serial++);
    mgo::Doc d;
    if (kova::shared::record::ToBson(v, d.get())) std::abort();
    bson_error_t err;
    if (!mongoc_collection_insert_one(coll.get(), d.get(), nullptr, nullptr, &err)) std::abort();
  });
  double repoInsert = Measure([&] {
    kova::models::User v = user;
    v.UserID = "r" + std::to_string(serial++);
    if (!users->InsertOne(ctx, v).ok()) std::abort();
  });
  Report("InsertOne", directInsert, repoInsert);
  return 0;
}
