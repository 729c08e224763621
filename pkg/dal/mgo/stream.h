#pragma once
// The production-to-replica mirror: one watcher per collection copies every insert, update and
// delete that a change stream reports into the replica collection of the same name.
#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/dal/mgo/driver.h"
#include "pkg/logger/logger.h"

namespace kova::dal::mgo {

extern const errors::error ErrNoTargetsDefined;
extern const errors::error ErrInvalidProducer;
extern const errors::error ErrInvalidConsumer;

class stream;

class Target {
 public:
  virtual ~Target() = default;
  virtual errors::error apply(stream& s) const = 0;
};
using TargetRef = std::shared_ptr<const Target>;

class Streamer {
 public:
  virtual ~Streamer() = default;
  // Starts one watcher per target; a watcher runs until its context ends.
  virtual errors::error Run(const context::Context& ctx) = 0;
  // Later events are written through the new replica handle.
  virtual errors::error SetConsumer(DB db) = 0;
  // Every watcher reopens its stream on the new production handle, after its last event.
  virtual errors::error SetProducer(DB db) = 0;
};
using StreamerPtr = std::shared_ptr<Streamer>;

errors::Result<StreamerPtr> NewChangeStream(logger::LoggerPtr logger, const std::vector<TargetRef>& targets);

TargetRef WithProducer(const DB& db);
TargetRef WithConsumer(const DB& db);
// Opens the change stream of a production collection; must follow WithProducer.
TargetRef WithTarget(const context::Context& ctx, const std::string& collection);

}  // namespace kova::dal::mgo
