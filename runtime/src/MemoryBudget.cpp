/*
 * Counts the bytes each account holds and the bytes held altogether, and decides whether more may
 * be taken. open() finds or makes a principal's account and hands out a Charge, which reports its
 * bytes through change(). fits(), room() and refusal() only compute; set() records without asking
 * them, while tryGrow() asks first.
 */
#include "runtime/rpc/MemoryBudget.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace rpc {

MemoryBudget::Charge::Charge(Account& account) : account_(&account) { ++account.charges; }

MemoryBudget::Charge::Charge(Charge&& other) noexcept
    : account_(std::exchange(other.account_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Charge& MemoryBudget::Charge::operator=(Charge&& other) noexcept {
  // The bytes stay counted while they change hands, so only what this charge held before goes
  // back.
  if (this != &other) {
    reset();
    account_ = std::exchange(other.account_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Charge::reset() {
  if (account_ == nullptr) return;
  Account& account = *std::exchange(account_, nullptr);
  // The bytes go back before the reference does, since unref() may destroy the account.
  account.budget->change(account, std::exchange(bytes_, 0), 0);
  account.budget->unref(account);
}

void MemoryBudget::Charge::set(std::size_t bytes) {
  if (account_ == nullptr || bytes == bytes_) return;
  account_->budget->change(*account_, bytes_, bytes);
  bytes_ = bytes;
}

bool MemoryBudget::Charge::fits(std::size_t more) const {
  if (account_ == nullptr) return true;
  const MemoryBudget& budget = *account_->budget;
  const std::size_t mine = account_->held + more;
  if (!account_->exempt && mine > budget.bounds_.perAccount) return false;
  if (budget.held_ + more <= budget.bounds_.total) return true;
  // The server is full: a user below its fair share may still take some.
  const std::size_t holders = budget.holding_ + (account_->held == 0 ? 1 : 0);
  // With a total of 100, perAccount 80 and two accounts holding 70 and 30, the share is 50: the
  // second may take 10 more (40), the first not even 5 (75). The total can thus pass its bound. An
  // account holding nothing yet counts as a holder, which also keeps the divisor above zero.
  return mine <= budget.bounds_.total / holders;
}

std::size_t MemoryBudget::Charge::room() const {
  if (account_ == nullptr) return SIZE_MAX;
  const MemoryBudget& budget = *account_->budget;
  const auto below = [](std::size_t bound, std::size_t held) { return bound > held ? bound - held : 0; };
  const std::size_t own = account_->exempt ? SIZE_MAX : below(budget.bounds_.perAccount, account_->held);
  const std::size_t holders = budget.holding_ + (account_->held == 0 ? 1 : 0);
  // Either allowance is enough for fits(), so the larger counts: the account holding 30 in the
  // example there gets max(0, 50 - 30) = 20.
  const std::size_t server =
      std::max(below(budget.bounds_.total, budget.held_), below(budget.bounds_.total / holders, account_->held));
  return std::min(own, server);
}

bool MemoryBudget::Charge::tryGrow(std::size_t more) {
  if (!fits(more)) return false;
  set(bytes_ + more);
  return true;
}

kj::Maybe<kj::String> MemoryBudget::Charge::refusal(std::size_t more) const {
  if (fits(more)) return nullptr;
  const MemoryBudget& budget = *account_->budget;
  if (!account_->exempt && account_->held + more > budget.bounds_.perAccount) {
    return kj::str(account_->name.c_str(), " holds ", account_->held, " bytes of replies and changes not yet taken, and ",
                   more, " more would pass its budget of ", budget.bounds_.perAccount, " bytes");
  }
  return kj::str("the daemon holds ", budget.held_, " bytes of replies and changes not yet taken, and ", more,
                 " more would pass its budget of ", budget.bounds_.total, " bytes (", account_->name.c_str(),
                 " holds ", account_->held, ")");
}

MemoryBudget::Charge MemoryBudget::Charge::another() const {
  if (account_ == nullptr) return Charge();
  return Charge(*account_);
}

MemoryBudget::MemoryBudget(MemoryBounds bounds) : bounds_(bounds) {}

MemoryBudget::~MemoryBudget() = default;

MemoryBudget::Charge MemoryBudget::open(const Principal& principal) {
  std::string name = principal.account();
  auto found = accounts_.find(name);
  if (found == accounts_.end()) {
    // Charges point to the account, so it has its own heap allocation. Exemption is settled by the
    // principal that first opens it.
    auto account = std::make_unique<Account>(
        Account{this, name, bounds_.exemptPrivileged && principal.privileged()});
    found = accounts_.emplace(std::move(name), std::move(account)).first;
  }
  return Charge(*found->second);
}

void MemoryBudget::change(Account& account, std::size_t from, std::size_t to) {
  const bool held = account.held != 0;
  account.held = account.held - from + to;
  held_ = held_ - from + to;
  if (held_ > peak_) peak_ = held_;
  // Only crossing zero changes the number of holders: 0 to 10 adds one, 10 to 25 none, 25 to 0
  // removes one.
  if (held != (account.held != 0)) held ? --holding_ : ++holding_;
}

void MemoryBudget::unref(Account& account) {
  if (--account.charges == 0) accounts_.erase(accounts_.find(account.name));
}

}  // namespace rpc
