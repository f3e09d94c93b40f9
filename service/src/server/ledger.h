// What a connection makes the process hold, counted where it is allocated and given back where it
// is freed: the memory its parser, its HTTP/2 library, its heads and its answers take (its
// ConnectionMemory), the body bytes it reserved (its BodyAccount), and, on HTTP/2, the bodies
// its window lets in. Each holding is a Charge, given back when it is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "server/body_budget.h"
#include "server/message.h"

namespace korvelServe::http {

// A connection's memory past the little it holds unasked (kConnectionMemoryFloor), held in its
// user's share of the process's budget. The budget is asked in steps, so that its lock is taken
// seldom. Safe from any thread.
class ConnectionMemory final : public Ledger, public std::enable_shared_from_this<ConnectionMemory> {
 public:
  explicit ConnectionMemory(std::shared_ptr<BodyAccount> account) : account_(std::move(account)) {}
  ~ConnectionMemory();
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;

  // False, and nothing counted, when the budget has no room for `bytes` more now.
  bool take(std::size_t bytes) override;
  void give_back(std::size_t bytes) override;
  // The same memory as a ledger for what a new request holds (its head): past the floor's worth of
  // requests, refused while the connection is overdrawn, and leaving room for the bodies of those
  // taken (mark_request).
  std::shared_ptr<Ledger> requests();
  // Memory an allocator has already taken: counted whether or not the budget has room for it, so
  // that the budget sees what is held. Until it is freed, or the budget has room for it again, the
  // connection is overdrawn.
  void count(std::size_t bytes);
  bool overdrawn() const;

 private:
  class Requests final : public Ledger {
   public:
    explicit Requests(ConnectionMemory& memory) : memory_(memory) {}
    bool take(std::size_t bytes) override;
    void give_back(std::size_t bytes) override;

   private:
    ConnectionMemory& memory_;
  };
  enum class Kind { allocated, taken, request };

  static std::size_t charge_for(std::size_t held);
  bool charge(std::size_t bytes, Kind kind);
  bool owes() const;  // under mutex_

  std::shared_ptr<BodyAccount> account_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t charged_ = 0;        // held in the budget, some of it past its room while overdrawn
  std::size_t request_bytes_ = 0;  // of held_, by requests()
  // Memory was counted past the room and may be owed still: only then is the budget asked, and
  // its lock taken, to know whether it is.
  mutable bool may_owe_ = false;
  Requests requests_{*this};
};

// What an answer holds until it is written: first the room its request's body held, handed on
// rather than given back and asked again, so that no other connection takes that room between the
// body's end and its answer; what the answer does not need of it goes back at once, and only what
// it needs past it is asked of the connection's memory. So an admitted request is not refused an
// answer its own body made room for, and an answer larger than that is held to the share.
class AnswerCharge {
 public:
  // False, and nothing held, when the connection's memory has no room for what passes
  // `body_room`, which is then left to the caller (a refusal's shorter answer draws on it).
  bool take(std::size_t bytes, Charge& body_room, std::shared_ptr<ConnectionMemory> memory);
  // Holds `response` as take does or, where there is no room for it, puts `503 Service
  // Unavailable` in its place and holds that: false then. bytes_of: what an answer costs on the
  // connection's protocol.
  template <class BytesOf>
  bool take_or_refuse(Response& response, Charge& body_room, const std::shared_ptr<ConnectionMemory>& memory,
                      BytesOf bytes_of) {
    if (take(bytes_of(response), body_room, memory)) return true;
    response = plain_response(503, "Service Unavailable");
    take(bytes_of(response), body_room, memory);
    return false;
  }
  void reset();

 private:
  Charge body_room_;
  Charge past_it_;
};

// A std allocator whose allocations are counted in a connection's memory (a parser's fields).
template <class T>
class ChargedAllocator {
 public:
  using value_type = T;
  explicit ChargedAllocator(std::shared_ptr<ConnectionMemory> memory) : memory_(std::move(memory)) {}
  template <class U>
  ChargedAllocator(const ChargedAllocator<U>& other) : memory_(other.memory()) {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    memory_->count(allocated_bytes(n * sizeof(T)));
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    std::allocator<T>().deallocate(p, n);
    memory_->give_back(allocated_bytes(n * sizeof(T)));
  }
  const std::shared_ptr<ConnectionMemory>& memory() const { return memory_; }
  template <class U>
  bool operator==(const ChargedAllocator<U>& other) const {
    return memory_ == other.memory();
  }

 private:
  std::shared_ptr<ConnectionMemory> memory_;
};

}  // namespace korvelServe::http
