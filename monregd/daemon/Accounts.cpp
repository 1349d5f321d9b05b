/*
 * Counts what each user and the whole registry hold, and refuses what would pass a bound.
 * accountOf() finds or makes a user's account; chargeEntry() and admitCall() check it, then count
 * the share and refer to the account. Letting go subtracts the share, and the last reference
 * dropped erases the account from byName_. Entry charges rely on the caller's lock, while call
 * charges take guard_ themselves.
 */
#include "Accounts.h"

#include <kj/debug.h>

#include <limits>

namespace TMonRegistrySvr {
namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void Refuse(kj::String text) {
  kj::throwFatalException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::mv(text)));
}

Account::Account(Accounts& accounts, rpc::PrincipalRef principal, std::string name, Bounds bounds, bool checked)
    : accounts_(accounts), principal_(std::move(principal)), name_(std::move(name)), bounds_(bounds), checked_(checked) {}

// The last unref() destroys this account, so callers must not touch it afterwards.
void Account::unref() {
  if (--refs_ == 0) accounts_.forget(*this);
}

void Account::checkEntry(std::uint64_t entries, std::uint64_t idBytes) const {
  if (!checked_) return;
  // The registry's totals say "full"; a user's share says "quota".
  const bool totals = name_.empty();
  // The bound itself may be reached: with a bound of 100, an entry passes at 99 held and is
  // refused at 100.
  if (entries_ + entries > bounds_.entries) {
    Refuse(totals ? kj::str("registry full: ", bounds_.entries, " entries")
                  : kj::str("quota exceeded: ", bounds_.entries, " entries per user"));
  }
  if (idBytes_ + idBytes > bounds_.idBytes) {
    Refuse(totals ? kj::str("registry full: ", bounds_.idBytes, " bytes of ids")
                  : kj::str("quota exceeded: ", bounds_.idBytes, " bytes of ids per user"));
  }
}

void Account::add(std::int64_t entries, std::int64_t idBytes) {
  // A negative change works by unsigned wrap-around: -1 becomes 2^64-1, and 5 plus that is 4.
  entries_ += static_cast<std::uint64_t>(entries);
  idBytes_ += static_cast<std::uint64_t>(idBytes);
}

AccountRef::~AccountRef() {
  if (account_ == nullptr) return;
  std::lock_guard lock(account_->accounts_.guard_);
  account_->unref();
}

Charge::Charge(Account& account, std::uint32_t bytes) : account_(&account) {
  account.add(1, bytes);
  account.accounts_.totals_.add(1, bytes);
  account.ref();
}

void Charge::release(std::uint32_t bytes) {
  if (account_ == nullptr) return;
  Account& account = *account_;
  // Cleared so that a second release() does nothing and the destructor's assertion holds.
  account_ = nullptr;
  account.add(-1, -static_cast<std::int64_t>(bytes));
  account.accounts_.totals_.add(-1, -static_cast<std::int64_t>(bytes));
  account.unref();
}

void Charge::moveTo(Account& to, std::uint32_t bytes) {
  if (account_ == &to) return;
  // Checked before any count changes, so a refusal leaves both accounts as they were.
  to.checkEntry(1, bytes);
  to.add(1, bytes);
  to.ref();
  Account& from = *account_;
  // Repointed before from.unref(), which may destroy the old account.
  account_ = &to;
  from.add(-1, -static_cast<std::int64_t>(bytes));
  from.unref();
}

CallCharge::~CallCharge() {
  if (account_ == nullptr) return;
  // The mutex is not the account's own, so it can still be unlocked after unref() destroys the
  // account. memory_ goes after this body, outside the lock.
  std::lock_guard lock(account_->accounts_.guard_);
  --account_->calls_;
  account_->unref();
}

// The caller holds the mutex.
void Accounts::CheckCalls(const Account& account) {
  // The new call is not counted yet, hence >=: with a quota of 8, the eighth call passes and the
  // ninth is refused.
  if (account.checked_ && account.calls_ >= account.bounds_.calls) {
    Refuse(kj::str("quota exceeded: ", account.bounds_.calls, " calls in flight per user"));
  }
}

AccountsOwner& Charge::owner() const { return account_->accounts_.owner_; }

Accounts::Accounts(AccountsOwner& owner, std::mutex& guard, const Limits& limits)
    : owner_(owner),
      guard_(guard),
      limits_(limits),
      totals_(*this, nullptr, "", {limits.maxEntries, limits.maxTotalIdBytes, kUnbounded}, true) {}

Accounts::~Accounts() = default;

Account& Accounts::accountOf(const rpc::PrincipalRef& principal) {
  std::string name = principal->account();
  auto found = byName_.find(name);
  if (found != byName_.end()) return *found->second;
  // Exemption lifts only the user's own quota; chargeEntry() still checks the totals.
  const bool checked = !(limits_.rootExempt && principal->privileged());
  const Account::Bounds bounds{limits_.entriesPerUser, limits_.idBytesPerUser, limits_.callsPerUser};
  auto account = std::make_unique<Account>(*this, principal, name, bounds, checked);
  // The map holds pointers, so an account keeps its address when the table grows and charges can
  // point at it.
  return *byName_.emplace(std::move(name), std::move(account)).first->second;
}

void Accounts::forget(Account& account) { byName_.erase(account.name_); }

Charge Accounts::chargeEntry(Account& account, std::string_view id) {
  checkId(id);
  account.checkEntry(1, id.size());
  totals_.checkEntry(1, id.size());
  return Charge(account, static_cast<std::uint32_t>(id.size()));
}

CallCharge Accounts::admitCall(Account& account) {
  // Checking and counting under one lock keeps two calls from both taking the last place. The
  // caller must not hold guard_ already.
  std::lock_guard lock(guard_);
  CheckCalls(account);
  ++account.calls_;
  account.ref();
  return CallCharge(account);
}

void Accounts::checkCall(const Account& account) {
  std::lock_guard lock(guard_);
  CheckCalls(account);
}

void Accounts::checkId(std::string_view id) const {
  if (id.size() > limits_.maxIdBytes) {
    Refuse(kj::str("id too long: ", id.size(), " bytes, at most ", limits_.maxIdBytes));
  }
}

}  // namespace TMonRegistrySvr
