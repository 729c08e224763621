#pragma once
// The storage's names for headers that only pass them on: the connection, its repositories and
// the query types their operations take, and what a partial read gives.
#include <memory>

#include "pkg/errors/errors.h"

namespace kova::dal::queries::filter {
class Filter;
class Pipeline;
}  // namespace kova::dal::queries::filter
namespace kova::dal::queries::update {
class Update;
}  // namespace kova::dal::queries::update
namespace kova::dal::queries::option {
struct Find;
}  // namespace kova::dal::queries::option

namespace kova::dal::mgo {

using queries::filter::Filter;
using queries::filter::Pipeline;
using queries::update::Update;
using FindOptions = queries::option::Find;

class AuditLogsRepository;
class DeviceConfigTemplateRepository;
class DevicesRepository;
class EventLogsRepository;
class SessionsRepository;
class SystemSettingsRepository;
class TransactionLogsRepository;
class UsersRepository;
class WiegandInSettingsRepository;

// Records read so far together with the failure that stopped the reading.
template <class T>
struct Partial {
  T value;
  errors::error err;
};

class Persistent;
using PersistentPtr = std::shared_ptr<Persistent>;

}  // namespace kova::dal::mgo
