#pragma once

// Lets a member function of a QObject that returns QFuture<T> be written as a coroutine: its
// body reads top to bottom, and each `co_await` of a QFuture resumes on the object's own thread
// once that future has finished. When the object goes away first, the coroutine is simply
// never resumed, so no step can touch an object that no longer exists.

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <concepts>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace kestrova::async {

template <typename T>
struct FutureAwaiter {
  QFuture<T> future;
  QObject* context;

  bool await_ready() const { return future.isFinished(); }
  void await_suspend(std::coroutine_handle<> handle) {
    future.then(context, [handle](QFuture<T>) { handle.resume(); });
  }
  T await_resume() {
    if constexpr (std::is_void_v<T>) {
      future.waitForFinished();  // rethrows what the work threw
    } else {
      return future.result();
    }
  }
};

template <typename T>
struct PromiseBase {
  QPromise<T> promise;
  QObject* context = nullptr;

  PromiseBase() { promise.start(); }
  QFuture<T> get_return_object() { return promise.future(); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() {
    promise.setException(std::current_exception());
    promise.finish();
  }
  template <typename U>
  FutureAwaiter<U> await_transform(QFuture<U> future) {
    return {std::move(future), context};
  }
};

template <typename T>
struct Promise : PromiseBase<T> {
  template <typename Self, typename... Args>
  explicit Promise(Self& self, Args&&...) {
    this->context = &self;
  }
  void return_value(T value) {
    this->promise.addResult(std::move(value));
    this->promise.finish();
  }
};

template <>
struct Promise<void> : PromiseBase<void> {
  template <typename Self, typename... Args>
  explicit Promise(Self& self, Args&&...) {
    this->context = &self;
  }
  void return_void() { promise.finish(); }
};

}  // namespace kestrova::async

// Member coroutines of QObjects: the object is the coroutine's first (implicit) parameter.
template <typename T, typename Self, typename... Args>
requires std::derived_from<Self, QObject>
struct std::coroutine_traits<QFuture<T>, Self&, Args...> {
  using promise_type = kestrova::async::Promise<T>;
};
