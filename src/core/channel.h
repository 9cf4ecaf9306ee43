#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qv {

// A bounded multi-producer queue between threads. Producers never wait: `try_send` drops the item
// and answers false when the queue is full or the receiver is gone. The receiver waits with a
// time-out. Each end is a cheap handle; when every sending end is gone the receiver sees
// `disconnected()` once the queue is drained, and when the receiving end is gone sends fail.
template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    size_t capacity = 0;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { add_ref(); }
    Sender(const Sender& o) : state_(o.state_) { add_ref(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Offers an item; false when it was dropped (queue full or receiver gone).
    bool try_send(T item) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->items.size() >= state_->capacity) return false;
        state_->items.push_back(std::move(item));
      }
      state_->ready.notify_one();
      return true;
    }
    // True while the receiving end exists.
    bool connected() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_alive;
    }

   private:
    void add_ref() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      state_ = std::move(o.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mutex);
      return pop_locked();
    }
    // Waits up to `timeout` for an item; nothing on time-out or when every sender is gone.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
      return pop_locked();
    }
    // True when every sending end is gone and nothing is left to take.
    bool disconnected() const {
      std::lock_guard lock(state_->mutex);
      return state_->senders == 0 && state_->items.empty();
    }
    size_t size() const {
      std::lock_guard lock(state_->mutex);
      return state_->items.size();
    }

   private:
    std::optional<T> pop_locked() {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
    std::shared_ptr<State> state_;
  };

  // A new queue holding at most `capacity` items.
  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qv
