// The bytes the server holds on its peers' behalf, charged to their users.
//
// Replies not yet taken by a peer, messages being built for it, the changes
// a watch of its has yet to hear, its calls in flight: each is a Charge,
// made before the thing it covers exists and given back by its holder's
// destructor, so that the figures cannot drift from what is held. Each
// user (Principal::account()) has a byte budget, and all of them together
// the server's: a user past its own may take nothing more; past the
// server's, only a user that holds less than its fair share (the server's
// budget over the users holding anything) may, so that a user that fills
// the server cannot starve the others. Root, when exempt, is held to the
// server's budget alone.
//
// Lives on the server's loop thread, as do all its charges.
#pragma once

#include <kj/string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/rpc/Principal.h"

namespace rpc {

struct MemoryBounds {
  std::size_t perAccount = 64u << 20;  // one user's
  std::size_t total = 256u << 20;      // everyone's together
  bool exemptPrivileged = true;        // root: the total alone
};

class MemoryBudget final {
  struct Account;

 public:
  // One holder's bytes; none (and no account) when default-made.
  class Charge final {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { reset(); }

    std::size_t bytes() const { return bytes_; }
    // Holds `bytes` now, whatever the bounds: for what is held already.
    void set(std::size_t bytes);
    // Holds `more` bytes more when the bounds allow it; false, unchanged,
    // when they do not.
    bool tryGrow(std::size_t more);
    void shrink(std::size_t fewer) { set(bytes_ - (fewer < bytes_ ? fewer : bytes_)); }
    // Why `more` bytes more would pass a bound, in words for an error
    // message; none when they fit.
    kj::Maybe<kj::String> refusal(std::size_t more) const;
    // Whether this charge's user is past a bound now.
    bool over() const { return !fits(0); }
    // The most bytes more that fit the bounds now (SIZE_MAX without an
    // account): what a reply that can be cut short may take.
    std::size_t room() const;
    // A new charge of no bytes to the same user.
    Charge another() const;

   private:
    friend class MemoryBudget;
    explicit Charge(Account& account);
    bool fits(std::size_t more) const;
    void reset();
    Account* account_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit MemoryBudget(MemoryBounds bounds = {});
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  const MemoryBounds& bounds() const { return bounds_; }
  // A charge of no bytes to `principal`'s user.
  Charge open(const Principal& principal);

  // Bytes held in all now.
  std::size_t held() const { return held_; }
  // How far the bytes held have fallen from the most they reached since
  // markTrimmed(): memory given back in a large amount is worth returning to
  // the system.
  std::size_t fallen() const { return peak_ - held_; }
  void markTrimmed() { peak_ = held_; }

 private:
  struct Account {
    MemoryBudget* budget;
    std::string name;
    bool exempt;
    std::size_t held = 0;
    std::size_t charges = 0;  // alive, of any size
  };
  void change(Account& account, std::size_t from, std::size_t to);
  void unref(Account& account);

  const MemoryBounds bounds_;
  std::unordered_map<std::string, std::unique_ptr<Account>> accounts_;
  std::size_t held_ = 0;
  std::size_t holding_ = 0;  // accounts that hold any byte
  std::size_t peak_ = 0;     // the most held since markTrimmed()
};

}  // namespace rpc
