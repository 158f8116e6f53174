#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace support {

namespace detail {
[[noreturn]] void panic_poisoned();

// Marks `flag` when the owning guard dies during unwinding: the data it guarded may be half-changed.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>& flag) noexcept
      : flag_(&flag), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) flag_->store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool>* flag_;
  int exceptions_;
};
}  // namespace detail

// A mutex that owns its data. A guard dropped while an exception unwinds poisons it, and every later
// lock panics.
template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    // For condition variables waiting on this mutex.
    std::unique_lock<std::mutex>& native() noexcept { return lock_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex& owner) : owner_(&owner), lock_(owner.mutex_), poison_(owner.poisoned_) {
      if (owner.poisoned_.load(std::memory_order_acquire)) detail::panic_poisoned();
    }
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    detail::PoisonOnUnwind poison_;
  };

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A reader-writer lock that owns its data. Only a writer that fails poisons it: a reader cannot leave the
// data half-changed. Once poisoned, readers and writers alike panic.
template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class ReadGuard {
   public:
    const T& operator*() const noexcept { return owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(const RwLock& owner) : owner_(&owner), lock_(owner.mutex_) {
      if (owner.poisoned_.load(std::memory_order_acquire)) detail::panic_poisoned();
    }
    const RwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock& owner) : owner_(&owner), lock_(owner.mutex_), poison_(owner.poisoned_) {
      if (owner.poisoned_.load(std::memory_order_acquire)) detail::panic_poisoned();
    }
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    detail::PoisonOnUnwind poison_;
  };

  ReadGuard read() const { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace support
