// The request body bytes the whole process holds, bodies still arriving and bodies whose handler
// has not answered, beyond the little each connection holds unasked (Limits::connection_floor).
// A connection reserves bytes before it lets its client send them (an HTTP/2 window, the read of
// an HTTP/1.1 body); an ask that does not fit waits, and what is given back goes to the waiting
// asks in turn, each whole: first the user holding least, then that user's connection holding
// least. Other users hold at most their share of it (shares.h), so that their load leaves the
// service's own user room. The turns are kept in order as holdings change, so a grant costs a few
// tree steps however many asks wait. Besides its reservation, a connection holds what its memory
// counts (ledger.h).
//
// Connections raise what they hold a step at a time, and a connection short of what it needs
// holds what it has while it waits, so turns alone could leave every ask waiting on bytes only
// waiting asks hold. A grant is therefore made only while every share it draws from keeps room
// to bring the connection holding most in that share to a whole connection's most (largest_ask),
// and when the turns stop with that connection among the waiting, it goes before them: its ask
// always fits, so some connection always completes what it needs. Memory an allocator took past
// the room (a library's state of streams not yet refused) stays counted but is no room a body or
// an answer waits for; it stops new requests, whose heads besides leave bodies half of what the
// rest of the memory leaves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "server/charge.h"
#include "server/shares.h"

namespace korvelServe::http {

class BodyBudget;

// What a connection reserves past `floor`, the bytes it holds unasked: all its client may have
// sent by now (`held` and the `open` window it was let send) less the floor, and once a body has
// its turn, at least what it holds and the rest of that body. Other bodies go a window at a time,
// so a client that stops sending holds no more than it sent and the window, and bodies waiting
// for a turn within the floor reserve nothing; the declared length is reserved only for the body
// whose turn it is, whole. Both protocols size their asks by it.
constexpr std::size_t body_room_wanted(std::size_t held, std::size_t open, std::size_t turn_left, std::size_t floor) {
  const std::size_t promised = held + open;
  return std::max(promised - std::min(promised, floor), turn_left == 0 ? 0 : held + turn_left);
}

// One connection's part of the budget; safe from any thread. As a ledger it counts reservations
// taken at once, never waiting.
class BodyAccount final : public Ledger {
 public:
  BodyAccount(std::shared_ptr<BodyBudget> budget, unsigned user) : budget_(std::move(budget)), user_(user) {}
  ~BodyAccount();
  BodyAccount(const BodyAccount&) = delete;
  BodyAccount& operator=(const BodyAccount&) = delete;

  // What runs, on the granting thread, once an ask that had to wait is granted.
  void on_grant(std::function<void()> granted);
  std::size_t reserved() const;
  // Asks for `bytes` more: true when they are reserved at once; else the ask waits, in place of
  // any earlier one, until on_grant's function says it was granted.
  bool reserve(std::size_t bytes);
  // The waiting ask, if any, is dropped.
  void cancel();
  void release(std::size_t bytes);
  bool take(std::size_t bytes) override;
  void give_back(std::size_t bytes) override { release(bytes); }
  // Makes the reservation `wanted` in all: lowered at once (and any waiting ask dropped), raised
  // at once when the rise fits in its turn, else the rise waits as reserve's. Returns what is
  // reserved now.
  std::size_t settle(std::size_t wanted);
  // Counts `bytes` more of memory the connection holds (request heads, answers) in its user's
  // share and the budget, at once or not at all: never waiting, and apart from the reservation
  // above. It never takes the room kept for a connection to complete (a refused head costs a
  // request).
  bool hold(std::size_t bytes);
  // The same for what a request taken needs to finish (its answer): memory counted past the room
  // stops it no more than it stops a body.
  bool hold_to_finish(std::size_t bytes);
  // Marks `bytes` of the memory held, or about to be, as new requests' (heads waiting for their
  // bodies' turn), at once or not at all: requests hold at most half of what the rest of the
  // memory leaves of each share, and never the last connection's most of it, so that the
  // requests taken leave their bodies room to go on however many streams are open. One that asks
  // nothing of the budget (within what its connection has let in) is marked whatever the rest holds.
  bool mark_request(std::size_t bytes, bool asks = true);
  void unmark_request(std::size_t bytes);
  // Counts memory already taken (an allocator's) whether or not it fits: what does not is the
  // connection's overdraft until it is let go, or let in once there is room for it.
  void hold_anyway(std::size_t bytes);
  // Whether the connection owes nothing: its overdraft, if any, is let in as hold would.
  bool settled();
  // What is let go pays the overdraft first.
  void let_go(std::size_t bytes);

 private:
  friend class BodyBudget;
  struct Settled {
    std::size_t reserved = 0;
    std::size_t asked = 0;  // still waiting
  };
  template <class WantedOf>
  Settled settle_to(WantedOf wanted_of);
  // finishing: judged by what was let in only.
  bool hold(std::size_t bytes, bool finishing);

  std::shared_ptr<BodyBudget> budget_;
  unsigned user_;
  std::size_t reserved_ = 0;         // under the budget's lock, as the rest
  std::size_t asked_ = 0;            // of the waiting ask; 0: none
  std::uint64_t waiting_since_ = 0;  // the ask's place among equals: earlier first
  std::size_t held_ = 0;             // by hold and hold_anyway
  std::size_t owed_ = 0;             // of held_, what hold_anyway counted past the room
  std::size_t requests_ = 0;         // by mark_request
  std::function<void()> granted_;
};

// The allocator's freed pages go back to the system each time the load (bytes reserved, the
// memory connections hold past their floor, whatever kind it is, and what the open connections
// hold unasked) has fallen by an eighth of the budget from its peak since the last time, and once
// more when no load is left: a flood's memory does not stay resident after it.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  struct Shape {
    std::size_t bytes;           // the whole process's
    std::size_t largest_ask;     // one connection's most: no user's share is smaller
    std::size_t per_connection;  // what a connection holds unasked, counted in the load
  };
  explicit BodyBudget(Shape shape, std::function<void()> return_freed_memory = return_freed_memory_to_system);

  // other_user: a user but the service's own and root.
  std::shared_ptr<BodyAccount> open(unsigned user, bool other_user);
  std::size_t reserved() const;
  // Of reserved(), what was let in within the room: memory counted past it (an overdraft) apart.
  std::size_t let_in() const;

  static void return_freed_memory_to_system();

 private:
  friend class BodyAccount;
  // An ask's place in its user's line: the connection holding least first, then the earliest.
  using Place = std::pair<std::size_t, std::uint64_t>;
  // A user's place among those waiting: the user holding least first, then its first ask's place.
  using Turn = std::tuple<std::size_t, std::size_t, std::uint64_t>;
  using Turns = std::map<Turn, BodyAccount*>;  // each user's first ask
  struct User {
    std::size_t reserved = 0;
    std::size_t held = 0;  // of reserved, by hold and hold_anyway
    std::size_t owed = 0;  // of held
    std::size_t requests = 0;
    std::size_t accounts = 0;
    bool other = false;
    std::map<Place, BodyAccount*> waiting;
    std::optional<Turn> turn;             // in turns_of(*this), unless nothing waits or its share is full
    std::multiset<std::size_t> holdings;  // each of its connections' reservation past nothing
  };
  enum class Fit { fits, past_share, past_budget };
  // What a fit counts as used: all that is counted, or only what was let in. Memory counted past
  // the room (an overdraft) goes once its connection frees it, and no body waits for that: a
  // body's grant is judged by what was let in, so the room kept for a connection to complete is
  // never lost to it, while what is let in as memory counts the overdraft too.
  enum class Counting { all, let_in };

  struct Used {
    std::size_t all;
    std::size_t others;
    std::size_t user;
  };
  Used used(const User& user, Counting counting) const;
  Fit fit(const BodyAccount& account, std::size_t bytes, Counting counting) const;
  // Fits, and leaves each share the account draws from room to complete its largest holding, once
  // the account's reservation is `holding`.
  Fit fit_with_progress(const BodyAccount& account, std::size_t bytes, std::size_t holding,
                        Counting counting = Counting::let_in) const;
  bool leaves_room_for_bodies(const BodyAccount& account, std::size_t bytes) const;
  bool leaves_room(std::size_t most, std::size_t used, const std::multiset<std::size_t>& holdings, std::size_t holding,
                   std::size_t bytes) const;
  // The waiting connection that must complete for its share to have room again, when its ask fits.
  BodyAccount* closest_to_done(bool others_may) const;
  Turns& turns_of(const User& user) { return user.other ? other_turns_ : own_turns_; }
  // Runs `change` on the account's holding or ask with its place and its user's turn kept.
  template <class Change>
  void change(BodyAccount& account, Change change);
  BodyAccount* next_in_turn(bool others_may) const;
  void ask(BodyAccount& account, std::size_t bytes);
  void grant(BodyAccount& account);
  void add_reserved(BodyAccount& account, std::size_t bytes);
  void give_back(BodyAccount& account, std::size_t bytes);
  void count_held(BodyAccount& account, std::size_t bytes, bool held);
  void count_owed(BodyAccount& account, std::size_t bytes, bool owed);
  void count_requests(BodyAccount& account, std::size_t bytes, bool marked);
  void count_holding(User& user, std::size_t holding, bool counted);
  void stop_waiting(BodyAccount& account);
  void close(BodyAccount& account);
  // What to run once the lock is let go: the grants made, and the memory handed back.
  struct After {
    std::vector<std::function<void()>> granted;
    bool return_memory = false;
  };
  After grant_waiting(const BodyAccount* asking);
  std::size_t load() const;
  void see_peak();
  bool load_fell();
  void run(After after) const;

  Shape shape_;
  OtherUsersShare others_;
  std::function<void()> return_freed_memory_;
  mutable std::mutex mutex_;
  std::size_t reserved_ = 0;
  std::size_t others_reserved_ = 0;
  std::size_t held_ = 0;  // of reserved_, and of others_reserved_ apart, by hold and hold_anyway
  std::size_t others_held_ = 0;
  std::size_t owed_ = 0;  // of held_, and of others_held_ apart
  std::size_t others_owed_ = 0;
  std::size_t requests_ = 0;  // marked, and of other users apart
  std::size_t others_requests_ = 0;
  std::size_t accounts_ = 0;
  std::size_t peak_load_ = 0;
  bool flood_tail_ = false;  // memory was handed back while some of the load was left
  std::map<unsigned, User> users_;
  // The users with an ask that fits their share, the service's own (and root) apart from others.
  Turns own_turns_;
  Turns other_turns_;
  // Every connection's reservation, and other users' connections' apart.
  std::multiset<std::size_t> holdings_;
  std::multiset<std::size_t> others_holdings_;
  std::uint64_t asks_ = 0;
};

}  // namespace korvelServe::http
