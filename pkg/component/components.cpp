#include "pkg/component/components.h"

#include "pkg/config/config.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component {

integrations::SettingsReader SettingsFrom(const dal::mgo::PersistentPtr& storage) {
  return [storage](const context::Context& ctx) {
    return storage->SystemSettings()->FindOne(ctx, dal::queries::filter::NewFilters(),
                                              dal::queries::option::NewFindOptions());
  };
}

Components NewComponents(const Facilities& f) {
  Components c;
  c.crypto_ = f.crypto;
  c.semver_ = NewSemVerComponent(config::Env().SemVer);
  c.websocket_ = NewWebsocketComponent(SettingsFrom(f.storage), f.websocket, f.logger);
  c.storage_ = f.storage;
  c.validate_ = f.validate;
  c.integrator_ = f.integrator;
  c.activator_ = f.activator;
  c.keyring_ = f.keyring;
  c.encrypter_ = f.encrypter;
  return c;
}

}  // namespace kova::component
