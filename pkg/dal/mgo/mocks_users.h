/*
 * Lets tests replace the user and session repositories with GoogleMock objects, so that code above
 * the storage layer runs without a database. Each double takes its methods from one macro list,
 * and the class applies KOVA_MOCK_DECLARE to it. Constructors, destructors and the NiceMock and
 * StrictMock forms are only declared here, which keeps their code out of the tests that include
 * this header.
 */
#pragma once
// GoogleMock doubles of the user and session repositories (see mocks.h).
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

// Lists 13 methods, 2 of them from KOVA_MOCK_COLLECTION. BulkUpdate takes the users themselves and
// a bool, unlike the BulkWriter of the devices double. FindOne and FindFields wrap an optional in
// a Result, so an action can return an error, an empty optional or a value, and a test of the
// caller may need all three.
#define KOVA_USERS_REPOSITORY_MOCKS(M, C)                                                                         \
  KOVA_MOCK_COLLECTION(M, C)                                                                                      \
  M(C, errors::error, BulkUpdate, (const Ctx&, const models::Users&, bool), (override))                           \
  M(C, Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override))                             \
  M(C, errors::error, DeleteMany, (const Ctx&, const Filter&), (override))                                        \
  M(C, errors::error, DeleteOne, (const Ctx&, const Filter&), (override))                                         \
  M(C, Result<bool>, ExistOne, (const Ctx&, const Filter&), (override))                                           \
  M(C, Result<models::Users>, Find, (const Ctx&, const Filter&, const FindOptions&), (override))                  \
  M(C, Result<std::optional<Fields>>, FindFields, (const Ctx&, const Filter&, const FindOptions&), (override))    \
  M(C, Result<std::optional<models::User>>, FindOne, (const Ctx&, const Filter&, const FindOptions&), (override)) \
  M(C, Result<std::vector<std::string>>, InsertMany, (const Ctx&, const models::Users&), (override))              \
  M(C, Result<std::string>, InsertOne, (const Ctx&, const models::User&), (override))                             \
  M(C, errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override))

class MockUsersRepository : public UsersRepository {
 public:
  MockUsersRepository();
  ~MockUsersRepository() override;
  // The class name passed here must match the enclosing class, since the list hands it to each
  // entry.
  KOVA_USERS_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE, MockUsersRepository)
};

// A smaller set than for users: 8 methods, with no count, existence check or bulk call. FindOne
// takes FindOptions, which is why KOVA_MOCK_CRUD with its two-argument FindOne can't be used.
#define KOVA_SESSIONS_REPOSITORY_MOCKS(M, C)                                                                         \
  KOVA_MOCK_COLLECTION(M, C)                                                                                         \
  M(C, errors::error, DeleteMany, (const Ctx&, const Filter&), (override))                                           \
  M(C, errors::error, DeleteOne, (const Ctx&, const Filter&), (override))                                            \
  M(C, Result<models::Sessions>, Find, (const Ctx&, const Filter&, const FindOptions&), (override))                  \
  M(C, Result<std::optional<models::Session>>, FindOne, (const Ctx&, const Filter&, const FindOptions&), (override)) \
  M(C, Result<std::string>, InsertOne, (const Ctx&, const models::Session&), (override))                             \
  M(C, errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override))

class MockSessionsRepository : public SessionsRepository {
 public:
  MockSessionsRepository();
  ~MockSessionsRepository() override;
  KOVA_SESSIONS_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE, MockSessionsRepository)
};

}  // namespace kova::dal::mgo

// Placed after the classes are complete, because NiceMock and StrictMock derive from the double
// they wrap.
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockUsersRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockSessionsRepository);
