// Measures devdb through libmongoc: insert and find-by-id throughput with 8 client threads, and the
// delay from a write to its change event. Usage: devdb_bench [--dbpath DIR] [--ops-per-thread N]
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/devdb/console_logger.h"
#include "tools/devdb/server.h"

namespace devdb = kova::tools::devdb;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a devdb server inside this process, then drives it over the network through one libmongoc
// client pool and prints three figures. The order of the phases matters: the find phase looks up
// the ids that the insert phase wrote, with the same count per thread. The event phase works on a
// collection of its own and pairs each insert with a read from an open change stream. The driver
// is torn down before the server stops.
constexpr int kThreads = 8;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `op(client, thread, i)` `per_thread` times on each of the threads; returns operations per second.
template <class Op>
double Throughput(mongoc_client_pool_t* pool, int per_thread, Op op) {
  std::atomic<int> failures{0};
  // The clock also covers thread start, client checkout and the joins, so a very small per_thread
  // understates the rate.
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread keeps one client for its whole run, because a mongoc_client_t must not be used
      // by two threads at once.
      mongoc_client_t* client = mongoc_client_pool_pop(pool);
      mongoc_collection_t* coll = mongoc_client_get_collection(client, "bench", "docs");
      for (int i = 0; i < per_thread; ++i) {
        if (!op(coll, t, i)) ++failures;
      }
      mongoc_collection_destroy(coll);
      mongoc_client_pool_push(pool, client);
    });
  }
  for (auto& th : threads) th.join();
  double secs = Seconds(Clock::now() - t0);
  if (failures) std::printf("  (%d operations failed)\n", failures.load());
  // Failed operations count too: 8 threads with 20000 operations each in 4 seconds give 40000
  // ops/s.
  return kThreads * per_thread / secs;
}

bool InsertOne(mongoc_collection_t* coll, int t, int i) {
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&doc, "_id", (std::to_string(t) + "-" + std::to_string(i)).c_str());
  BSON_APPEND_UTF8(&doc, "userID", "someone");
  BSON_APPEND_INT32(&doc, "n", i);
  bool ok = mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, nullptr);
  bson_destroy(&doc);
  return ok;
}

bool FindById(mongoc_collection_t* coll, int t, int i) {
  bson_t filter = BSON_INITIALIZER;
  // Reads the ids of the next thread, so thread 7 looks up "0-5" where it inserted "7-5" itself.
  BSON_APPEND_UTF8(&filter, "_id", (std::to_string((t + 1) % kThreads) + "-" + std::to_string(i)).c_str());
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "limit", 1);
  BSON_APPEND_BOOL(&opts, "singleBatch", true);
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
  const bson_t* doc;
  // The document belongs to the cursor, and only its presence matters here. A missing document and
  // a failed query both give false.
  bool ok = mongoc_cursor_next(cur, &doc);
  mongoc_cursor_destroy(cur);
  bson_destroy(&filter);
  bson_destroy(&opts);
  return ok;
}

// The median delay in milliseconds between inserting a document and reading its change event.
double EventDelay(mongoc_client_pool_t* pool, int samples) {
  // Two clients are needed, since the insert runs on another thread while this one waits in the
  // change stream.
  mongoc_client_t* watcher = mongoc_client_pool_pop(pool);
  mongoc_client_t* writer = mongoc_client_pool_pop(pool);
  mongoc_collection_t* wcoll = mongoc_client_get_collection(watcher, "bench", "events");
  mongoc_collection_t* icoll = mongoc_client_get_collection(writer, "bench", "events");
  bson_t pipeline = BSON_INITIALIZER;
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "maxAwaitTimeMS", 1000);
  // Opened before the first insert, because a new stream reports only changes made after it
  // starts.
  mongoc_change_stream_t* cs = mongoc_collection_watch(wcoll, &pipeline, &opts);
  std::vector<double> delays;
  for (int k = 0; k < samples; ++k) {
    bson_t doc = BSON_INITIALIZER;
    BSON_APPEND_INT32(&doc, "k", k);
    auto written = Clock::now();
    std::thread ins([&] { mongoc_collection_insert_one(icoll, &doc, nullptr, nullptr, nullptr); });
    const bson_t* ev;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // A call that returns no event is repeated until 5 seconds have passed.
    while (!mongoc_change_stream_next(cs, &ev) && Clock::now() < deadline) {
    }
    delays.push_back(Seconds(Clock::now() - written) * 1000);
    // The insert thread holds doc by reference, so it must end before doc is destroyed.
    ins.join();
    bson_destroy(&doc);
  }
  mongoc_change_stream_destroy(cs);
  mongoc_collection_destroy(wcoll);
  mongoc_collection_destroy(icoll);
  mongoc_client_pool_push(pool, watcher);
  mongoc_client_pool_push(pool, writer);
  std::sort(delays.begin(), delays.end());
  // With 200 samples this is element 100 of the sorted list, the upper of the two middle values.
  return delays.empty() ? 0 : delays[delays.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  devdb::Options options;
  options.port = 0;
  options.root_user = "bench";
  options.root_password = "bench-pw";
  int per_thread = 20000;
  // Arguments are read in pairs, so a last flag without a value is ignored.
  for (int k = 1; k + 1 < argc; k += 2) {
    if (!std::strcmp(argv[k], "--dbpath")) options.dbpath = argv[k + 1];
    if (!std::strcmp(argv[k], "--ops-per-thread")) per_thread = std::max(1, std::atoi(argv[k + 1]));
  }
  devdb::Server server(options, std::make_shared<devdb::ConsoleLogger>(kova::logger::Level::Warn));
  if (auto err = server.Start()) {
    std::fprintf(stderr, "devdb: %s\n", kova::errors::Text(err).c_str());
    return 1;
  }
  mongoc_init();
  std::string uri = "mongodb://bench:bench-pw@" + server.address() + "/?replicaSet=rs0&authSource=admin&maxPoolSize=16";
  mongoc_uri_t* u = mongoc_uri_new(uri.c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(u);
  std::printf("devdb bench: %d client threads, %d operations each%s\n", kThreads, per_thread,
              options.dbpath.empty() ? "" : " (journal on)");
  std::printf("insert:      %10.0f ops/s\n", Throughput(pool, per_thread, InsertOne));
  std::printf("find by id:  %10.0f ops/s\n", Throughput(pool, per_thread, FindById));
  std::printf("event delay: %10.3f ms median (200 samples)\n", EventDelay(pool, 200));
  // The pool goes first, and mongoc_cleanup must be the last libmongoc call.
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(u);
  mongoc_cleanup();
  server.Stop();
  return 0;
}
