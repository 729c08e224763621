// Cost of FindOne by id and InsertOne through the repositories against the same calls made
// directly with libmongoc, on one devdb started here (or the server of --uri URI).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pkg/dal/mgo/storage.h"
#include "pkg/logger/testing.h"
#include "pkg/shared/guid/guid.h"

extern char** environ;

namespace mgo = kova::dal::mgo;
namespace filter = kova::dal::queries::filter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3000;

// A devdb on a free port; stopped at exit.
struct Server {
  pid_t pid = -1;
  std::string address;
  std::filesystem::path dir;
  bool Start() {
    dir = std::filesystem::temp_directory_path() / ("kova-storage-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> args{KOVA_DEVDB_BIN, "--port",   "0",          "--root-user", "root", "--root-password",
                                  "bench",        "--dbpath", dir.string(), "--log-level", "error"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) return false;
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {0};
    bool ok = fgets(line, sizeof line, out) != nullptr;
    fclose(out);
    std::string text = line;
    auto at = text.find("listening on ");
    if (!ok || at == std::string::npos) return false;
    address = text.substr(at + 13);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    return true;
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Mean microseconds per call of the best of three runs.
double Measure(const std::function<void()>& call) {
  for (int i = 0; i < kRounds / 10; ++i) call();
  double best = 1e18;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) call();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
    best = std::min(best, us);
  }
  return best;
}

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
  Server server;
  std::string uri;
  if (argc == 3 && std::strcmp(argv[1], "--uri") == 0) {
    uri = argv[2];
  } else {
    if (!server.Start()) {
      std::fprintf(stderr, "could not start devdb\n");
      return 1;
    }
    uri = "mongodb://root:bench@" + server.address + "/?replicaSet=rs0&authSource=admin";
  }
  auto log = std::make_shared<kova::logger::RecordingLogger>(kova::logger::Level::Error);
  auto ctx = kova::context::Background();
  auto storage = mgo::NewPersistent(ctx, log, {mgo::DBName("bench"), mgo::ConnectionString(uri)});
  if (!storage.ok()) {
    std::fprintf(stderr, "%s\n", kova::errors::Text(storage.err()).c_str());
    return 1;
  }
  auto users = (*storage)->Users();
  int serial = 0;
  auto user = SampleUser();
  user.UserID = "seed";
  std::string id = *users->InsertOne(ctx, user);

  mgo::InitDriver();
  mgo::UriPtr u(mongoc_uri_new(uri.c_str()));
  mgo::ClientPtr client(mongoc_client_new_from_uri(u.get()));
  mgo::CollectionPtr coll(mongoc_client_get_collection(client.get(), "bench", "users"));

  double directFind = Measure([&] {
    mgo::Doc f = mgo::Doc::Adopt(BCON_NEW("_id", BCON_UTF8(id.c_str())));
    mgo::Doc opts = mgo::Doc::Adopt(BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true)));
    mgo::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), f.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    if (!mongoc_cursor_next(cursor.get(), &doc)) std::abort();
    kova::models::User out;
    if (kova::shared::record::FromBson(doc, out)) std::abort();
  });
  double repoFind = Measure([&] {
    auto r = users->FindOne(ctx, filter::NewFilters(filter::WhereID().Equal(id)), {});
    if (!r.ok() || !*r) std::abort();
  });
  Report("FindOne", directFind, repoFind);

  double directInsert = Measure([&] {
    kova::models::User v = user;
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
