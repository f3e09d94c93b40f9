// One holding of what a client makes the process hold, given back when it is dropped: the one
// way a connection counts bytes in a ledger (ledger.h).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace korvelServe::http {

// Where bytes are counted: safe from any thread.
class Ledger {
 public:
  // Counts `bytes` more at once; false, and nothing counted, when there is no room for them.
  virtual bool take(std::size_t bytes) = 0;
  virtual void give_back(std::size_t bytes) = 0;

 protected:
  ~Ledger() = default;
};

// Bytes counted in a ledger until the charge is dropped, on whatever thread drops it.
class Charge {
 public:
  Charge() = default;
  // taken: bytes already counted in the ledger, which the charge now holds.
  explicit Charge(std::shared_ptr<Ledger> ledger, std::size_t taken = 0) : ledger_(std::move(ledger)), bytes_(taken) {}
  ~Charge() { reset(); }
  Charge(Charge&& other) noexcept : ledger_(std::move(other.ledger_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Charge& operator=(Charge&& other) noexcept {
    if (this != &other) {
      reset();
      ledger_ = std::move(other.ledger_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }

  // False, and nothing more held, when the ledger has no room for `bytes` more.
  bool grow(std::size_t bytes) {
    if (bytes == 0) return true;
    if (!ledger_ || !ledger_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  // Bytes the ledger counted already for this holding (an ask it granted later).
  void count_taken(std::size_t bytes) { bytes_ += bytes; }
  // Gives back what it holds past `bytes`.
  void shrink_to(std::size_t bytes) {
    if (bytes >= bytes_) return;
    const std::size_t past = bytes_ - bytes;
    bytes_ = bytes;
    ledger_->give_back(past);
  }
  void reset() {
    if (ledger_ && bytes_ > 0) ledger_->give_back(std::exchange(bytes_, 0));
    ledger_.reset();
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<Ledger> ledger_;
  std::size_t bytes_ = 0;
};

}  // namespace korvelServe::http
