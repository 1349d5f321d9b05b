// What each user holds of the registry, charged against the limits.
//
// One Account per principal account ("uid:1000", "anonymous", ...), shared by
// that user's connections and entries, and one for the registry's totals.
// Every held resource is a charge object stored with it (an entry's Charge,
// a call's CallCharge, a view's AccountRef): taking it checks and counts,
// destroying it gives back, so the counts cannot drift from what is held.
// An account goes when nothing is charged to it and no view refers to it.
//
// Everything here is guarded by the registry's mutex, which the caller holds,
// except where a destructor says it takes the mutex itself.
#pragma once

#include <kj/debug.h>
#include <kj/string.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Limits.h"
#include "runtime/rpc/MemoryBudget.h"
#include "runtime/rpc/Principal.h"

namespace TMonRegistrySvr {

// Refuses a call: throws a kj::Exception whose text is `text` alone, which
// is what the caller sees.
[[noreturn]] void Refuse(kj::String text);

class Accounts;
class Charge;

// What the accounts belong to (the registry), for code that has only a
// charge at hand.
class AccountsOwner {
 protected:
  ~AccountsOwner() = default;
};

class Account final {
 public:
  struct Bounds {
    std::uint64_t entries, idBytes, calls;
  };
  Account(Accounts& accounts, rpc::PrincipalRef principal, std::string name, Bounds bounds, bool checked);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // The first principal of this user seen: every principal of one account
  // stands for the same user (none for the totals).
  const rpc::PrincipalRef& principal() const { return principal_; }
  // The principal account ("uid:1000", "cn:NAME", "anonymous"); empty for
  // the totals.
  const std::string& name() const { return name_; }

  std::uint64_t entries() const { return entries_; }
  std::uint64_t idBytes() const { return idBytes_; }
  std::uint64_t calls() const { return calls_; }

 private:
  friend class Accounts;
  friend class AccountRef;
  friend class Charge;
  friend class CallCharge;

  void ref() { ++refs_; }
  void unref();
  // Throws a kj::Exception naming the bound that `entries` more entries of
  // `idBytes` more bytes would pass; nothing when this account is not checked.
  void checkEntry(std::uint64_t entries, std::uint64_t idBytes) const;
  void add(std::int64_t entries, std::int64_t idBytes);

  Accounts& accounts_;
  const rpc::PrincipalRef principal_;
  const std::string name_;  // the principal account, or empty for the totals
  const Bounds bounds_;
  const bool checked_;  // false for an exempt account
  std::uint64_t entries_ = 0, idBytes_ = 0, calls_ = 0;
  std::uint64_t refs_ = 0;
};

// A view's hold on its user's account. Takes the mutex when it lets go.
class AccountRef final {
 public:
  AccountRef() = default;
  explicit AccountRef(Account& account) : account_(&account) { account.ref(); }
  ~AccountRef();
  AccountRef(AccountRef&& other) noexcept : account_(other.account_) { other.account_ = nullptr; }
  AccountRef& operator=(AccountRef&&) = delete;
  Account& operator*() const { return *account_; }

 private:
  Account* account_ = nullptr;
};

// One entry's share: one entry and its id's bytes, charged to its holder's
// account and to the totals. The entry gives it back in its destructor,
// with its id's length (kept once, in the entry's id).
class Charge final {
 public:
  Charge() = default;
  ~Charge() { KJ_DASSERT(account_ == nullptr, "an entry's charge was not given back"); }
  Charge(Charge&& other) noexcept : account_(other.account_) { other.account_ = nullptr; }
  Charge& operator=(Charge&&) = delete;

  // The holder: the user the entry is charged to.
  const Account& account() const { return *account_; }
  // What the accounts belong to.
  AccountsOwner& owner() const;
  // Moves the share of an id of `bytes` to `to`, within `to`'s bounds;
  // throws, unchanged, when they do not allow it. The totals do not change.
  void moveTo(Account& to, std::uint32_t bytes);
  // Gives back the share of an id of `bytes`.
  void release(std::uint32_t bytes);

 private:
  friend class Accounts;
  Charge(Account& account, std::uint32_t bytes);

  Account* account_ = nullptr;
};

// A call from arrival to return, and the memory it holds meanwhile. Takes
// the mutex when it ends.
class CallCharge final {
 public:
  CallCharge(CallCharge&& other) noexcept : account_(other.account_), memory_(std::move(other.memory_)) {
    other.account_ = nullptr;
  }
  CallCharge& operator=(CallCharge&&) = delete;
  ~CallCharge();

  void hold(rpc::MemoryBudget::Charge memory) { memory_ = std::move(memory); }

 private:
  friend class Accounts;
  explicit CallCharge(Account& account) : account_(&account) {}
  Account* account_;
  rpc::MemoryBudget::Charge memory_;
};

class Accounts final {
 public:
  // `guard` is the mutex that guards them; `owner` holds them.
  Accounts(AccountsOwner& owner, std::mutex& guard, const Limits& limits);
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  const Limits& limits() const { return limits_; }
  const Account& totals() const { return totals_; }

  // The account of `principal`'s user, made on first use.
  Account& accountOf(const rpc::PrincipalRef& principal);
  // A new entry's share; throws a kj::Exception naming the bound it would
  // pass (the user's quota first, then the registry's).
  Charge chargeEntry(Account& account, std::string_view id);
  // A call of `account`'s user; throws when the user has its quota of calls
  // in flight. Takes the mutex itself.
  CallCharge admitCall(Account& account);
  // Throws as admitCall() does, for a call that is over before anything else
  // runs, so that it need not be counted. Takes the mutex itself.
  void checkCall(const Account& account);
  // Throws when `id` is longer than any id may be.
  void checkId(std::string_view id) const;

 private:
  friend class Account;
  friend class AccountRef;
  friend class Charge;
  friend class CallCharge;
  void forget(Account& account);
  static void CheckCalls(const Account& account);

  AccountsOwner& owner_;
  std::mutex& guard_;
  const Limits limits_;
  Account totals_;
  std::unordered_map<std::string, std::unique_ptr<Account>> byName_;
};

}  // namespace TMonRegistrySvr
