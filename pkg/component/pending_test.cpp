// The pending changes queue: the replay of the changes queued for a terminal, over a devdb
// storage and simulated terminals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include "pkg/component/pending_fixture_test.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/integrations/failure.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
using dal::mgo::testing::Eventually;
using testing::PendingTest;
using namespace std::chrono_literals;

// Builds an active user. The storage ID and the userID shown by the terminal are separate
// arguments, because some tests give one userID to two records. U("b", "2", 77) yields the first
// name "F2" and one card 77; without a card number the user has no cards.
models::User U(std::string id, std::string userID, std::optional<std::uint64_t> card = std::nullopt) {
  models::User u;
  u.ID = std::move(id);
  u.UserID = std::move(userID);
  u.FirstName = "F" + u.UserID;
  u.Status = "Active";
  if (card) {
    models::UserCard c;
    c.CardID = card;
    c.FacilityCode = 1;
    c.FormatID = "f";
    u.Cards.push_back(c);
  }
  return u;
}

// Follows two changes through both of their replays. Queue is empty after the first Send while
// Queued still holds both, and only the second Send clears them, so a test that needs a drained
// queue calls Send twice.
TEST_F(PendingTest, ReplaysOldestFirstAndEmptiesTheQueue) {
  auto d = Activated(0);
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(Requests(0).empty()) << "a terminal without pending changes is not contacted";

  // Only b is stored, yet the creation below names a as well. User 1 is last named by the
  // deletion, so the replay leaves the terminal with user 2 alone.
  StoreUsers({U("b", "2")});
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1"), U("b", "2")}, models::UserCreate));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1")}, models::UserDelete));
  ASSERT_EQ(Queue(d.ID).size(), 2u);
  auto pending = events_->Pending(ctx_, {d.ID, "elsewhere"});
  ASSERT_TRUE(pending.ok()) << errors::Text(pending.err());
  EXPECT_EQ(*pending, std::set<std::string>{d.ID});
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_EQ(TerminalUserIDs(0), std::vector<std::string>{"2"}) << "the delete came after the creation";
  EXPECT_EQ(Count(Requests(0), "DELETE", "/v1/users"), 1u) << "one call deletes the whole list";
  EXPECT_TRUE(Queue(d.ID).empty());
  EXPECT_EQ(Queued(d.ID).size(), 2u) << "sent once, kept for the next replay";
  pending = events_->Pending(ctx_, {d.ID});
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, std::set<std::string>{d.ID}) << "new changes still queue behind them";

  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_EQ(Count(Requests(0), "DELETE", "/v1/users"), 2u) << "sent once more";
  EXPECT_TRUE(Queued(d.ID).empty());
  pending = events_->Pending(ctx_, {d.ID});
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty()) << "a terminal whose queue was replayed takes changes directly again";
}

// A terminal may apply a call it held past its time-out after the replay that followed: the next
// replay sends the change once more, so the late call is undone.
TEST_F(PendingTest, ACallTheTerminalAppliesAfterTheReplayIsUndoneByTheNextOne) {
  auto d = Activated(0);
  StoreUsers({U("a", "1")});
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1")}, models::UserCreate));
  Faults(0, R"({"rules":[{"path":"/v1/users","method":"POST","delayMs":1500,"times":1}]})");
  // The terminal holds the POST for 1500 ms but the caller gives up after 300 ms, so Send reports
  // a transient error while the creation can still take effect about 1200 ms later. The rule fires
  // once and leaves the following replays undisturbed.
  auto [short_, cancel] = context::WithTimeout(ctx_, 300ms);
  EXPECT_TRUE(integrations::Transient(events_->Send(short_, d.ID)));
  cancel();
  ASSERT_FALSE(storage_->Users()->DeleteOne(ctx_, filter::ByID("a")));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1")}, models::UserDelete));

  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  // The second replay ends before the held call does, so the terminal gets back a user the server
  // has deleted. Waiting for that state matters: a third Send issued earlier could run before the
  // late creation and undo nothing.
  ASSERT_TRUE(Eventually([&] { return TerminalUserIDs(0) == std::vector<std::string>{"1"}; }))
      << "the held creation lands after the removal";
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(TerminalUserIDs(0).empty());
  EXPECT_TRUE(Queued(d.ID).empty());
}

TEST_F(PendingTest, ChangesMadeInOneMillisecondReplayInTheOrderMade) {
  auto d = Activated(0);
  // Stored in the other order, under one time: the order made decides.
  const auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // Writes an entry straight into storage instead of through Create, so that time and sequence can
  // be chosen. The payload is the JSON list of users as bytes. A failing ASSERT_TRUE leaves only
  // the lambda, not the test.
  auto change = [&](std::int64_t sequence, models::EventType type) {
    models::EventLog e;
    e.ID = "change" + std::to_string(sequence);
    e.DeviceID = d.ID;
    e.CreatedAt = at;
    e.Sequence = sequence;
    e.Event.Type = type;
    auto json = shared::record::ToJson(models::Users{U("a", "1")});
    e.Event.Payload.assign(json->begin(), json->end());
    ASSERT_TRUE(storage_->EventLogs()->Insert(ctx_, e).ok());
  };
  // Both entries carry the same CreatedAt and the deletion is inserted first, so Sequence alone
  // says that 1, the creation, came before 2.
  change(2, models::UserDelete);
  change(1, models::UserCreate);
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(TerminalUserIDs(0).empty()) << "created, then deleted";

  // Ten users with two changes each make 20 entries; the two sent above no longer count in Queue.
  // Sequence numbers must rise strictly, as many of these calls can share a millisecond.
  for (int i = 0; i < 10; ++i) {
    const models::Users user{U("u" + std::to_string(i), std::to_string(i))};
    ASSERT_FALSE(events_->Create(ctx_, d.ID, user, models::UserCreate));
    ASSERT_FALSE(events_->Create(ctx_, d.ID, user, models::UserDelete));
  }
  auto queued = Queue(d.ID);
  ASSERT_EQ(queued.size(), 20u);
  for (std::size_t i = 1; i < queued.size(); ++i) EXPECT_LT(queued[i - 1].Sequence, queued[i].Sequence);
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(TerminalUserIDs(0).empty()) << "each user created, then deleted";
}

// A long queue goes out as the terminal should end up: each user once, as stored now, with the
// last change that names it, and global Wiegand changes where they stood among the users.
TEST_F(PendingTest, AReplaySendsEachUserOnceWithItsLastChange) {
  auto d = Activated(0);
  auto client = client_->WithOptions({.device = d});
  ASSERT_TRUE(client.ok());
  auto a = U("a", "1");
  auto kept = U("k", "4");
  // User 2 is still stored while its removal goes out; user 4 was removed and made again.
  StoreUsers({a, U("y", "2"), U("k2", "4")});
  // Puts user 4 on the terminal directly, past the queue, so the queued removal and the later
  // creation concern a userID the terminal already holds.
  ASSERT_FALSE((*client)->UserCreateSend(ctx_, kept));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{a}, models::UserCreate));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("x", "3")}, models::UserCreate));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("y", "2")}, models::UserCreate));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{kept}, models::UserDelete));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{a}, models::UserUpdate));
  ASSERT_FALSE(
      events_->Create(ctx_, d.ID, integrations::im::GlobalWiegandSetting{}, models::GlobalWiegandConfigUpdateSend));
  // The last change that names a user decides its place. Users 3 and 2 end here, while users 4 and
  // 1 are named again below. The thirteen queued changes thus shrink to the Wiegand push, one
  // DELETE for two users, and one call each for users 4 and 1.
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("x", "3"), U("y", "2")}, models::UserDelete));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("k2", "4")}, models::UserCreate));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{a}, models::UserUpdate));
  fleet_->terminal(0).ResetRequests();
  ASSERT_FALSE(events_->Send(ctx_, d.ID));

  auto ids = TerminalUserIDs(0);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "4"})) << "created then removed, removed then made again";
  const auto requests = Requests(0);
  std::vector<std::string> sent;
  for (const auto& r : requests) {
    const std::string target(r.at("target").as_string());
    if (target.starts_with("/v1/users") || target.starts_with("/v1/policy/wiegand")) {
      sent.push_back(std::string(r.at("method").as_string()) + " " + target);
    }
  }
  ASSERT_EQ(Count(requests, "POST", "/v1/users") + Count(requests, "PUT", "/v1/users"), 2u)
      << "user 1 once for its seven changes, user 4 once";
  EXPECT_EQ(Count(requests, "DELETE", "/v1/users"), 1u) << "users 2 and 3 in one call; user 4 is held again";
  ASSERT_EQ(Count(requests, "PUT", "/v1/policy/wiegand"), 1u);
  // Position of the first call with this prefix; with no such call it is sent.size(), behind all
  // that were made.
  const auto at = [&](std::string_view prefix) {
    return std::find_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.starts_with(prefix); }) -
           sent.begin();
  };
  EXPECT_LT(at("PUT /v1/policy/wiegand"), at("DELETE /v1/users")) << "in the order queued";
  EXPECT_LT(at("DELETE /v1/users"), at("POST /v1/users")) << "user 1 goes with its last change, created";
  EXPECT_TRUE(Queue(d.ID).empty());
}

// Two replays of one terminal never run at once: a slow first one would otherwise overwrite, with
// what it read before, what a second one sent meanwhile.
TEST_F(PendingTest, OneReplayOfATerminalAtATime) {
  auto d = Activated(0);
  StoreUsers({U("a", "1")});
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1")}, models::UserUpdate));
  Faults(0, R"({"rules":[{"path":"/v1/users","method":"PUT","delayMs":700}]})");
  // Read before the replay starts; otherwise a fast arrival would already be in the baseline and
  // the wait below might never see it exceeded.
  const auto arrived = fleet_->terminal(0).counters().arrived.load();
  // launch::async forces a thread of its own; a deferred call would run only at get(), and the
  // wait below would fail. The future joins in its destructor, so an early return does not leave
  // the thread using destroyed locals.
  auto first = std::async(std::launch::async, [&] { return events_->Send(ctx_, d.ID); });
  ASSERT_TRUE(Eventually([&] { return fleet_->terminal(0).counters().arrived.load() > arrived; }));
  // Deleted while the update is on its way: the removal is queued behind it.
  ASSERT_FALSE(storage_->Users()->DeleteMany(ctx_, filter::ByID("a")));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1")}, models::UserDelete));
  EXPECT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(TerminalUserIDs(0).empty()) << "removed after the update";
  EXPECT_TRUE(Queue(d.ID).empty());
}

TEST_F(PendingTest, ARefusedUserIsDroppedAndTheOthersFollow) {
  auto d = Activated(0);
  StoreUsers({U("x", "9", 77), U("a", "1"), U("b", "2", 77), U("c", "3"), U("d", "4")});
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("x", "9", 77)}, models::UserCreate));
  ASSERT_FALSE(events_->Send(ctx_, d.ID));

  // Card 77 belongs to user 9 on the terminal: user 2 is refused with a result code.
  ASSERT_FALSE(
      events_->Create(ctx_, d.ID, models::Users{U("a", "1"), U("b", "2", 77), U("c", "3")}, models::UserCreate));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("d", "4")}, models::UserCreate));
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  // User 2 is missing but users 1 and 3 of the same change are there, so a refusal costs one user
  // and not the whole list.
  EXPECT_EQ(TerminalUserIDs(0), (std::vector<std::string>{"9", "1", "3", "4"}));
  EXPECT_TRUE(Queue(d.ID).empty()) << "a refused user does not block the later changes";
  EXPECT_EQ(fleet_->log()->Count(logger::Level::Warn, "refused by the device, dropped"), 1u);
}

// Every type of change alike: a transient failure keeps it (and every later change) for the
// next replay; a definite refusal drops it with a warning and the replay goes on.
TEST_F(PendingTest, TransientFailuresKeepTheChangeAndRefusalsDropIt) {
  auto d = Activated(0);
  StoreUsers({U("a", "1"), U("x", "9")});
  // Each fault meets each kind of change, 9 x 4 = 36 rounds. Either the replay stops with an error
  // and keeps both changes, or it warns, drops the first and delivers the second. The rules carry
  // "times":1, so in the refused rounds the later change gets through.
  struct Fault {
    const char* name;
    std::string faults;
    bool transient;
  } faults[] = {
      {"503 while restarting", R"({"rules":[{"path":"/v1/*","status":503,"times":1}]})", true},
      {"500", R"({"rules":[{"path":"/v1/*","status":500,"times":1}]})", true},
      {"a key it does not take", R"({"rules":[{"path":"/v1/*","status":403,"times":1}]})", true},
      {"connection refused", R"({"offline":"refuse"})", true},
      {"a hang past the time-out", R"({"rules":[{"path":"/v1/*","delayMs":1500,"times":1}]})", true},
      {"400", R"({"rules":[{"path":"/v1/*","status":400,"times":1}]})", false},
      {"404", R"({"rules":[{"path":"/v1/*","status":404,"times":1}]})", false},
      {"a result code", R"({"rules":[{"path":"/v1/*","result":42,"times":1}]})", false},
      {"a card held for another user", R"({"rules":[{"path":"/v1/*","result":11091005,"times":1}]})", false},
  };
  // The create and update kinds name stored users, because a replay leaves out users without a
  // record. User 8 of the delete kind is not stored, since a removal needs no record.
  struct Kind {
    const char* name;
    const char* named;  // what the warning of a refusal names
    std::function<errors::error()> queue;
  } kinds[] = {
      {"create", "(user_create, users 9) for device",
       [&] { return events_->Create(ctx_, d.ID, models::Users{U("x", "9")}, models::UserCreate); }},
      {"update", "(user_update, users 1) for device",
       [&] { return events_->Create(ctx_, d.ID, models::Users{U("a", "1")}, models::UserUpdate); }},
      {"delete", "(user_delete, users 8) for device",
       [&] { return events_->Create(ctx_, d.ID, models::Users{U("z", "8")}, models::UserDelete); }},
      {"global Wiegand", "(global Wiegand settings) for device",
       [&] {
         return events_->Create(ctx_, d.ID, integrations::im::GlobalWiegandSetting{},
                                models::GlobalWiegandConfigUpdateSend);
       }},
  };
  int n = 0;
  for (const auto& kind : kinds) {
    for (const auto& fault : faults) {
      // A fresh user per round, later1 to later36, so that finding it on the terminal proves this
      // round's later change went out and not an earlier one's.
      const std::string later = "later" + std::to_string(++n);
      const std::string what = std::string(kind.name) + ", " + fault.name;
      StoreUsers({U(later, later)});
      ASSERT_FALSE(kind.queue()) << what;
      ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U(later, later)}, models::UserCreate));
      Faults(0, fault.faults);
      fleet_->log()->Clear();
      const bool holds = fault.faults.find("delayMs") != std::string::npos;
      // 500 ms is shorter than the 1500 ms hold, so the caller gives up first. The other faults
      // get 60 s, so that their own outcome and not the deadline ends the call.
      auto [replay, cancel] = context::WithTimeout(ctx_, holds ? 500ms : 60s);
      auto err = events_->Send(replay, d.ID);
      cancel();
      auto onTerminal = [&] {
        auto ids = TerminalUserIDs(0);
        return std::find(ids.begin(), ids.end(), later) != ids.end();
      };
      if (fault.transient) {
        EXPECT_TRUE(integrations::Transient(err)) << what << ": " << errors::Text(err);
        EXPECT_EQ(Queue(d.ID).size(), 2u) << what << ": the change and the later one are kept";
        EXPECT_FALSE(onTerminal()) << what << ": the replay ended there";
        // The held call ends on the terminal's side before the next try.
        ASSERT_TRUE(Eventually([&] { return FaultRules(0).empty(); }));
        Faults(0, "{}");
        ASSERT_FALSE(events_->Send(ctx_, d.ID)) << what << ": retried at the next replay";
      } else {
        EXPECT_FALSE(err) << what << ": " << errors::Text(err);
        EXPECT_EQ(fleet_->log()->Count(logger::Level::Warn, "refused by the device, dropped"), 1u) << what;
        EXPECT_EQ(fleet_->log()->Count(logger::Level::Warn, kind.named), 1u) << what;
      }
      EXPECT_TRUE(Queue(d.ID).empty()) << what;
      EXPECT_TRUE(onTerminal()) << what;
      // This replay removes the entries kept after being sent, so the next round starts from an
      // empty queue.
      ASSERT_FALSE(events_->Send(ctx_, d.ID)) << what << ": the changes sent go once more";
      EXPECT_TRUE(Queued(d.ID).empty()) << what;
    }
  }
}

TEST_F(PendingTest, UpdatesOnlyUsersThatStillExistWithTheSameUserID) {
  auto d = Activated(0);
  StoreUsers({U("a", "1"), U("b", "20")});
  // Three users, three outcomes: a/1 matches its record and is sent, b is now stored with userID
  // 20 instead of 2, and gone has no record. One PUT, for user 1, remains.
  ASSERT_FALSE(
      events_->Create(ctx_, d.ID, models::Users{U("a", "1"), U("b", "2"), U("gone", "3")}, models::UserUpdate));
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_EQ(TerminalUserIDs(0), std::vector<std::string>{"1"});
  EXPECT_EQ(Count(Requests(0), "PUT", "/v1/users"), 1u);
  ASSERT_FALSE(events_->Send(ctx_, d.ID));  // the confirming replay

  // A change with no user left to send makes no PUT, yet it must still count as replayed, or it
  // would keep the terminal pending for good.
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("gone", "3")}, models::UserUpdate));
  fleet_->terminal(0).ResetRequests();
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_EQ(Count(Requests(0), "PUT", "/v1/users"), 0u);
  EXPECT_TRUE(Queue(d.ID).empty());
}

// Pushes made since may have overtaken a queued change: a replay sends the server's users as they
// are now, leaves out those deleted since, and removes no userID the server holds again.
TEST_F(PendingTest, ReplayedUsersFollowTheServersList) {
  auto d = Activated(0);
  auto queued = U("a", "1");
  queued.LastName = "old";
  auto now = queued;
  now.LastName = "new";
  // User 5 is still stored while its removal goes out: it is removed all the same.
  StoreUsers({now, U("c2", "3"), U("e", "5")});
  auto client = client_->WithOptions({.device = d});
  ASSERT_TRUE(client.ok());
  for (const auto& u : {now, U("c2", "3"), U("e", "5")}) ASSERT_FALSE((*client)->UserCreateSend(ctx_, u));
  // The queued payload still says "old" while storage and terminal say "new". Sending the payload
  // as queued would set the name back.
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{queued}, models::UserUpdate));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{queued}, models::UserCreate));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("b", "2")}, models::UserCreate));
  // Record c is not stored and userID 3 now belongs to c2, so replaying this removal would take
  // away the wrong user; it is left out. The removal of e/5 below names the very record that is
  // stored and goes through.
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("c", "3")}, models::UserDelete));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("e", "5")}, models::UserDelete));
  fleet_->terminal(0).ResetRequests();
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_EQ(TerminalUserIDs(0), (std::vector<std::string>{"1", "3"}));
  const auto state = State(0);
  for (const auto& u : state.at("users").as_array()) {
    if (u.at("userID").as_string() == "1") {
      EXPECT_EQ(u.at("lastName").as_string(), "new");
    }
  }
  // Read with the next check: there is one DELETE in all and it names user 5, so none was sent for
  // user 3.
  EXPECT_EQ(Count(Requests(0), "DELETE", "/v1/users?userIDs=5"), 1u);
  EXPECT_EQ(Count(Requests(0), "DELETE", "/v1/users"), 1u);
  EXPECT_TRUE(Queue(d.ID).empty());
}

TEST_F(PendingTest, UnknownTypeIsDroppedAndTheNextChangeFollows) {
  auto d = Activated(0);
  StoreUsers({U("a", "1")});
  // Goes straight into storage, with a type the replay reports as undefined and no payload. It
  // must not block the queue: the creation behind it still reaches the terminal.
  models::EventLog odd;
  odd.DeviceID = d.ID;
  odd.Event.Type = static_cast<models::EventType>(7);
  ASSERT_TRUE(storage_->EventLogs()->Insert(ctx_, odd).ok());
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1")}, models::UserCreate));
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(fleet_->log()->Count(logger::Level::Error, "event type { 7 } is { undefined }"));
  EXPECT_EQ(TerminalUserIDs(0), std::vector<std::string>{"1"});
  EXPECT_TRUE(Queue(d.ID).empty());
}

// An unknown terminal is an error with its own cause, unlike a known one with an empty queue, for
// which Send succeeds without a request.
TEST_F(PendingTest, SendForAMissingTerminal) {
  EXPECT_TRUE(errors::IsCause(events_->Send(ctx_, "nobody"), {errors::cause::DeviceNotFound}));
}

}  // namespace
}  // namespace kova::component
