#pragma once
// GoogleMock doubles of the user and session repositories (see mocks.h).
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

class MockUsersRepository : public UsersRepository {
 public:
  MockUsersRepository();
  ~MockUsersRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, BulkUpdate, (const Ctx&, const models::Users&, bool), (override));
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<bool>, ExistOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::Users>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<Fields>>, FindFields, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::User>>, FindOne, (const Ctx&, const Filter&, const FindOptions&),
              (override));
  MOCK_METHOD(Result<std::vector<std::string>>, InsertMany, (const Ctx&, const models::Users&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::User&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

class MockSessionsRepository : public SessionsRepository {
 public:
  MockSessionsRepository();
  ~MockSessionsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::Sessions>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::Session>>, FindOne, (const Ctx&, const Filter&, const FindOptions&),
              (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::Session&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockUsersRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockSessionsRepository);
