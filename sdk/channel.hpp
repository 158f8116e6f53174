#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sdk {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
// T may still be incomplete where Sender<T> and Receiver<T> are declared as members: only this state,
// reached through a pointer, needs it.
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Called once, outside the lock, by the next send or by the last sender leaving.
  std::function<void()> waker;
};
}  // namespace detail

// An unbounded first-in-first-out queue with any number of senders and one receiver. The channel ends for
// the receiver once every sender is gone and the queue is drained.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

template <class T>
class Sender {
 public:
  Sender(const Sender& other) noexcept : state_(other.state_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) noexcept {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value; false when the receiver is gone (the value is dropped then).
  [[nodiscard]] bool send(T value) const {
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      waker.swap(state_->waker);
    }
    state_->ready.notify_one();
    if (waker) waker();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) noexcept : state_(std::move(state)) {}

  void add_sender() noexcept {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() noexcept {
    if (!state_) return;
    std::function<void()> waker;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) waker.swap(state_->waker);
    }
    if (last) state_->ready.notify_all();
    if (waker) waker();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class TryRecvError { Empty, Closed };

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value if one is waiting; Closed once the queue is drained and every sender is gone.
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // As try_recv; when it finds the queue empty, `waker` is kept and called once by the next send or by
  // the last sender leaving (replacing a waker kept before). Lets a receiver wait without a thread of its
  // own.
  std::expected<T, TryRecvError> try_recv_or_wake(std::function<void()> waker) {
    std::lock_guard lock(state_->mutex);
    auto next = take_locked();
    if (!next && next.error() == TryRecvError::Empty) state_->waker = std::move(waker);
    return next;
  }

  // Waits for the next value; nothing once the queue is drained and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    auto next = take_locked();
    if (!next) return std::nullopt;
    return std::move(*next);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) noexcept : state_(std::move(state)) {}

  std::expected<T, TryRecvError> take_locked() {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  // Drops what is queued, so values that hold senders of this same channel cannot keep it alive.
  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      waker.swap(state_->waker);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace sdk
