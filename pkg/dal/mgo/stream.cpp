/*
 * Mirrors inserts, updates and deletes from a production MongoDB database into a replica through
 * change streams. The targets handed to NewChangeStream set the two databases and open one stream
 * per collection; Run then gives each stream a thread of its own. That thread loops in Watcher,
 * where Handle decodes an event and Apply writes it to the current replica, and where a lost
 * resume point leads to Resynchronise. The threads take the database handles under a mutex,
 * because SetConsumer and SetProducer may replace them at any time.
 */
#include "pkg/dal/mgo/stream.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pkg/background/background.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/models/stream.h"

namespace kova::dal::mgo {

const errors::error ErrNoTargetsDefined = errors::New("[ChangeStream] Targets are not defined");
const errors::error ErrInvalidProducer = errors::New("[ChangeStream] Producer not defined");
const errors::error ErrInvalidConsumer = errors::New("[ChangeStream] Consumer not defined");

namespace {

// The server holds an empty read open for up to this long, which also bounds how soon an idle
// watcher sees that it should stop.
constexpr std::int64_t kAwaitMs = 300;
constexpr auto kBackoff = std::chrono::milliseconds(500);
constexpr std::uint32_t kHistoryLost = 286;
constexpr std::uint32_t kInvalidateResume = 260;

// An open change stream with the client and collection it reads through.
struct OpenStream {
  // Members are destroyed in reverse order, so the stream and the collection go before the lease
  // on the client they were created from. Keep this order.
  Lease lease;
  CollectionPtr coll;
  ChangeStreamPtr cs;
};

// Opens the stream of a collection, after `token` when one is given.
errors::Result<std::shared_ptr<OpenStream>> Open(const DB& producer, const std::string& name, const Doc& token) {
  Lease lease = producer->pool()->Pop();
  CollectionPtr coll(mongoc_client_get_collection(lease.get(), producer->name().c_str(), name.c_str()));
  Doc pipeline = Doc::Adopt(BCON_NEW("pipeline", "[", "]"));
  // With updateLookup an update event carries the document as it stands at lookup time, which may
  // be later than the change itself, or nothing if it has been deleted since.
  Doc opts = Doc::Adopt(BCON_NEW("fullDocument", BCON_UTF8("updateLookup"), "maxAwaitTimeMS", BCON_INT64(kAwaitMs)));
  // startAfter, unlike resumeAfter, accepts the token of an invalidate event, which is what a
  // watcher holds after its collection is dropped.
  if (!token.empty()) BSON_APPEND_DOCUMENT(opts.get(), "startAfter", token.get());
  ChangeStreamPtr cs(mongoc_collection_watch(coll.get(), pipeline.get(), opts.get()));
  bson_error_t err;
  const bson_t* reply = nullptr;
  if (mongoc_change_stream_error_document(cs.get(), &err, &reply)) return FromBsonError(err, reply);
  return std::make_shared<OpenStream>(OpenStream{std::move(lease), std::move(coll), std::move(cs)});
}

}  // namespace

class stream final : public Streamer {
 public:
  explicit stream(logger::LoggerPtr logger) : logger_(std::move(logger)) {}
  // The threads use the members, so they are joined before any of those go away. A copy in
  // progress does not test stopping_ and runs to its end first.
  ~stream() override {
    stopping_ = true;
    for (auto& t : threads_) t.join();
  }

  errors::error Run(const context::Context& ctx) override;
  errors::error SetConsumer(DB db) override;
  errors::error SetProducer(DB db) override;

  struct Watch {
    context::Context ctx;
    std::shared_ptr<OpenStream> open;
  };
  // Guards producer, consumer and generation_ once threads run. The targets write without it,
  // because they are applied inside NewChangeStream before any thread exists.
  std::mutex mu;
  DB producer;
  DB consumer;
  std::map<std::string, Watch> changeStreams;

 private:
  void Watcher(const context::Context& ctx, const std::string& name, Watch w);
  bool Done(const context::Context& a, const context::Context& b) const { return stopping_ || a.Done() || b.Done(); }
  void Handle(const bson_t* event, bool catchingUp);
  errors::error Apply(const models::StreamDoc& doc, bool catchingUp);
  errors::error Resynchronise(const DB& prod, const std::string& name);
  // The producer and its generation, counted up by SetProducer.
  std::pair<DB, std::uint64_t> Producer();

  logger::LoggerPtr logger_;
  std::atomic<bool> stopping_{false};
  std::uint64_t generation_ = 0;
  std::vector<std::thread> threads_;
};

errors::error stream::Run(const context::Context& ctx) {
  logger_->Info("[ChangeStream] Run");
  std::lock_guard lock(mu);
  // A second Run also ends here, because a successful first one empties the map.
  if (changeStreams.empty()) return ErrNoTargetsDefined;
  for (auto& [name, w] : changeStreams) {
    auto watcher = background::NewThread(fmt::format("the watcher of {}", name),
                                         [this, ctx, name = name, w = w] { Watcher(ctx, name, w); });
    if (!watcher) return watcher.err();
    threads_.push_back(std::move(*watcher));
  }
  changeStreams.clear();  // the watchers own their streams now
  return nullptr;
}

std::pair<DB, std::uint64_t> stream::Producer() {
  std::lock_guard lock(mu);
  return {producer, generation_};
}

namespace {
// The stream cannot go on from where it was: its history is gone or its token is refused.
bool ResumePointLost(const errors::error& err) {
  return HasServerCode(err, kHistoryLost) || HasServerCode(err, kInvalidateResume);
}
}  // namespace

void stream::Watcher(const context::Context& ctx, const std::string& name, Watch w) {
  logger_->Infof("[ChangeStream] collection: {{ {} }} watch run", name);
  auto [prod, generation] = Producer();
  Doc token;
  bool lost = false;        // the replica must be copied afresh before events apply again
  bool catchingUp = false;  // events that may predate the copy, until the stream is drained
  auto backoff = [&] { ctx.Wait(kBackoff); };
  while (!Done(ctx, w.ctx)) {
    auto [now_prod, now_gen] = Producer();
    if (now_gen != generation) {
      w.open.reset();
      prod = now_prod;
      generation = now_gen;
    }
    if (!w.open) {
      auto opened = Open(prod, name, lost ? Doc() : token);
      if (!opened.ok()) {
        // The first refusal leads straight to an attempt without a token. If that fails too, lost
        // is already set and the error takes the logged path with the delay, which keeps the loop
        // from spinning.
        if (ResumePointLost(opened.err()) && !lost) {
          lost = true;
          continue;
        }
        logger_->Errorf("[ChangeStream] collection: {{ {} }}, reopen watch err: {{ {} }}", name,
                        errors::Text(opened.err()));
        backoff();
        continue;
      }
      w.open = *opened;
      if (lost) {
        // The stream opened above starts before the copy, so nothing done meanwhile is missed.
        if (auto err = Resynchronise(prod, name)) {
          logger_->Errorf("[ChangeStream] collection: {{ {} }}, resynchronisation err: {{ {} }}", name,
                          errors::Text(err));
          w.open.reset();
          backoff();
          continue;
        }
        lost = false;
        catchingUp = true;
      }
    }
    const bson_t* event = nullptr;
    // False means either that no event came within the await time or that the stream failed; the
    // error check below tells them apart.
    bool got = mongoc_change_stream_next(w.open->cs.get(), &event);
    if (got) Handle(event, catchingUp);
    // The position after the last event handled (or seen to be absent).
    if (const bson_t* t = mongoc_change_stream_get_resume_token(w.open->cs.get())) token = Doc::Copy(t);
    if (got) {
      bson_iter_t op;
      // An invalidate event, as after a drop, is the last one of its stream. The token taken above
      // lies after it, so the reopened stream starts with whatever follows.
      if (bson_iter_init_find(&op, event, "operationType") &&
          std::string_view(bson_iter_utf8(&op, nullptr)) == "invalidate") {
        w.open.reset();
      }
      continue;
    }
    bson_error_t err;
    const bson_t* reply = nullptr;
    if (mongoc_change_stream_error_document(w.open->cs.get(), &err, &reply)) {
      auto failure = FromBsonError(err, reply);
      w.open.reset();
      if (ResumePointLost(failure)) {
        lost = true;
        continue;
      }
      logger_->Errorf("[ChangeStream] collection: {{ {} }}, watch err: {{ {} }}", name, err.message);
      backoff();
    } else {
      // An empty read without an error: the events that overlapped the copy are used up, so a
      // duplicate key from here on is a real error.
      catchingUp = false;
    }
  }
  w.open.reset();
  logger_->Infof("[ChangeStream] collection: {{ {} }} watch completed", name);
}

namespace {
// The "_id" of a document as a key of its own bytes.
std::string IDKey(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id")) return {};
  Doc key;
  bson_append_iter(key.get(), "_id", 3, &it);
  return std::string(reinterpret_cast<const char*>(bson_get_data(key.get())), key.get()->len);
}
Doc Selector(const std::string& key) {
  return Doc::Adopt(bson_new_from_data(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}
}  // namespace

// Copies every production document of the collection into the replica and removes the replica
// documents that production no longer has.
errors::error stream::Resynchronise(const DB& prod, const std::string& name) {
  logger_->Warnf("[ChangeStream] collection: {{ {} }}, resume point lost: resynchronising the replica", name);
  DB target;
  {
    std::lock_guard lock(mu);
    target = consumer;
  }
  if (!target) return ErrInvalidConsumer;
  Lease from = prod->pool()->Pop();
  CollectionPtr source(mongoc_client_get_collection(from.get(), prod->name().c_str(), name.c_str()));
  Lease to = target->pool()->Pop();
  CollectionPtr copy(mongoc_client_get_collection(to.get(), target->name().c_str(), name.c_str()));
  Doc all;
  Doc upsert = Doc::Adopt(BCON_NEW("upsert", BCON_BOOL(true)));
  std::set<std::string> kept;
  bson_error_t err;
  const bson_t* reply = nullptr;
  {
    CursorPtr cursor(mongoc_collection_find_with_opts(source.get(), all.get(), nullptr, nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      std::string key = IDKey(doc);
      if (!mongoc_collection_replace_one(copy.get(), Selector(key).get(), doc, upsert.get(), nullptr, &err)) {
        return FromBsonError(err);
      }
      kept.insert(std::move(key));
    }
    // The cursor also stops when reading fails. Without this check the ids in kept would be
    // incomplete, and the second half would delete good replica documents.
    if (mongoc_cursor_error_document(cursor.get(), &err, &reply)) return FromBsonError(err, reply);
  }
  std::vector<std::string> gone;
  {
    Doc ids = Doc::Adopt(BCON_NEW("projection", "{", "_id", BCON_INT32(1), "}"));
    CursorPtr cursor(mongoc_collection_find_with_opts(copy.get(), all.get(), ids.get(), nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      std::string key = IDKey(doc);
      // With ids 1 and 2 in production and 1, 2 and 3 in the replica, kept holds two keys and only
      // 3 is removed. Deleting waits until the cursor is finished, so the scan is not disturbed by
      // it.
      if (!kept.count(key)) gone.push_back(std::move(key));
    }
    if (mongoc_cursor_error_document(cursor.get(), &err, &reply)) return FromBsonError(err, reply);
  }
  for (const auto& key : gone) {
    if (!mongoc_collection_delete_one(copy.get(), Selector(key).get(), nullptr, nullptr, &err))
      return FromBsonError(err);
  }
  logger_->Warnf("[ChangeStream] collection: {{ {} }} resynchronised: {} copied, {} removed", name, kept.size(),
                 gone.size());
  return nullptr;
}

// Errors end here: an event that cannot be decoded or applied is logged, and the watcher goes on
// to the next one.
void stream::Handle(const bson_t* event, bool catchingUp) {
  models::StreamDoc doc;
  if (auto err = shared::record::FromBson(event, doc)) {
    logger_->Errorf("[ChangeStream] error decoding: {}", errors::Text(err));
    return;
  }
  if (auto err = Apply(doc, catchingUp)) {
    logger_->Errorf("[ChangeStream] collectionName: {{ {} }}, operation error: {}", doc.NameSpace.Collection,
                    errors::Text(err));
  }
}

namespace {
errors::Result<Doc> FullDocument(const models::StreamDoc& doc) {
  return Doc::FromBytes(doc.FullDocument.data.data(), doc.FullDocument.data.size());
}

// {"$set": the full document, "$unset": removed fields the full document no longer holds}.
Doc MirrorUpdate(const Doc& full, const std::vector<std::string>& removed) {
  Doc u;
  BSON_APPEND_DOCUMENT(u.get(), "$set", full.get());
  Doc unset;
  for (const auto& f : removed) {
    // For "address.zip" the top field is "address". If the full document still has it, $set
    // already writes the whole of it, and an $unset inside it would make the server reject the
    // update as conflicting. A removed "title" that is absent from the full document goes into
    // $unset.
    std::string top = f.substr(0, f.find('.'));
    if (!bson_has_field(full.get(), top.c_str())) BSON_APPEND_UTF8(unset.get(), f.c_str(), "");
  }
  if (!unset.empty()) BSON_APPEND_DOCUMENT(u.get(), "$unset", unset.get());
  return u;
}
}  // namespace

errors::error stream::Apply(const models::StreamDoc& doc, bool catchingUp) {
  const auto& op = doc.OperationType;
  if (op != models::OpInsert && op != models::OpUpdate && op != models::OpDelete) return nullptr;
  DB target;
  {
    std::lock_guard lock(mu);
    // Read anew for each event, so a consumer set meanwhile is used from the next event on.
    target = consumer;
  }
  if (!target) return ErrInvalidConsumer;
  Lease lease = target->pool()->Pop();
  CollectionPtr coll(
      mongoc_client_get_collection(lease.get(), target->name().c_str(), doc.NameSpace.Collection.c_str()));
  Doc filter = queries::filter::NewFilters(queries::filter::WhereID().Equal(doc.Document.ID)).BsonM();
  bson_error_t err;
  bool ok = true;
  if (op == models::OpDelete) {
    ok = mongoc_collection_delete_many(coll.get(), filter.get(), nullptr, nullptr, &err);
  } else {
    if (doc.FullDocument.data.empty()) return nullptr;  // gone before it could be looked up
    auto full = FullDocument(doc);
    if (!full.ok()) return full.err();
    if (op == models::OpInsert) {
      ok = mongoc_collection_insert_one(coll.get(), full->get(), nullptr, nullptr, &err);
      // An insert the copy already carried.
      if (!ok && catchingUp && IsDuplicateKey(FromBsonError(err))) {
        Doc opts = Doc::Adopt(BCON_NEW("upsert", BCON_BOOL(true)));
        ok = mongoc_collection_replace_one(coll.get(), filter.get(), full->get(), opts.get(), nullptr, &err);
      }
    } else {
      Doc update = MirrorUpdate(*full, doc.UpdateDescription.RemovedFields);
      // Upserting lets an update recreate a copy the replica lacks, since the full document is at
      // hand.
      Doc opts = Doc::Adopt(BCON_NEW("upsert", BCON_BOOL(true)));
      ok = mongoc_collection_update_one(coll.get(), filter.get(), update.get(), opts.get(), nullptr, &err);
    }
  }
  return ok ? nullptr : FromBsonError(err);
}

errors::error stream::SetConsumer(DB db) {
  logger_->Info("[ChangeStream] Set new consumer connection");
  std::lock_guard lock(mu);
  if (!db) return ErrInvalidConsumer;
  consumer = std::move(db);
  return nullptr;
}

errors::error stream::SetProducer(DB db) {
  logger_->Info("[ChangeStream] Set new producer connection");
  std::lock_guard lock(mu);
  if (!db) return ErrInvalidProducer;
  producer = std::move(db);
  ++generation_;
  return nullptr;
}

namespace {
class target final : public Target {
 public:
  explicit target(std::function<errors::error(stream&)> fn) : fn_(std::move(fn)) {}
  errors::error apply(stream& s) const override { return fn_(s); }

 private:
  std::function<errors::error(stream&)> fn_;
};
}  // namespace

errors::Result<StreamerPtr> NewChangeStream(logger::LoggerPtr logger, const std::vector<TargetRef>& targets) {
  auto s = std::make_shared<stream>(std::move(logger));
  for (const auto& t : targets) {
    if (auto err = t->apply(*s)) return err;
  }
  return StreamerPtr(s);
}

TargetRef WithProducer(const DB& db) {
  return std::make_shared<target>([db](stream& s) {
    s.producer = db;
    return errors::error();
  });
}

TargetRef WithConsumer(const DB& db) {
  return std::make_shared<target>([db](stream& s) {
    s.consumer = db;
    return errors::error();
  });
}

TargetRef WithTarget(const context::Context& ctx, const std::string& collection) {
  return std::make_shared<target>([ctx, collection](stream& s) -> errors::error {
    if (!s.producer) return ErrInvalidProducer;
    // Opening here rather than in the thread means that changes made after this call are reported
    // even if Run comes later.
    auto opened = Open(s.producer, collection, Doc());
    if (!opened.ok()) {
      return errors::New(fmt::format("[ChangeStream] collection: {{ {} }}, init watch err: {{ {} }}, ", collection,
                                     errors::Text(opened.err())));
    }
    // A second target for the same collection replaces the first, along with its context.
    s.changeStreams[collection] = stream::Watch{ctx, *opened};
    return errors::error();
  });
}

}  // namespace kova::dal::mgo
