#include "pkg/dal/mgo/repositories.h"

#include "pkg/dal/mgo/repository.h"

namespace kova::dal::mgo {

std::shared_ptr<Collection> NewRepository(const std::string& name, DB db) {
  if (auto r = detail::NewLogRepository(name, db)) return r;
  if (auto r = detail::NewUserRepository(name, db)) return r;
  return detail::NewDeviceRepository(name, std::move(db));
}

}  // namespace kova::dal::mgo
