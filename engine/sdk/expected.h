// Errors as values in portable code. Under g++ and libstdc++ this is std::expected itself; libc++
// 14, which the engines build against, has none, so there a small equivalent with the same
// interface takes its place.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace sdk {
template <class T, class E>
using expected = std::expected<T, E>;
using std::unexpected;
}  // namespace sdk
#else
#include <new>
#include <type_traits>
#include <utility>

namespace sdk {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : has_(true) { new (&v_) T(); }
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, expected>)
  expected(U&& v) : has_(true) {
    new (&v_) T(std::forward<U>(v));
  }
  template <class G>
  expected(unexpected<G> u) : has_(false) {
    new (&e_) E(std::move(u).error());
  }
  expected(const expected& o) : has_(o.has_) {
    if (has_) new (&v_) T(o.v_); else new (&e_) E(o.e_);
  }
  expected(expected&& o) noexcept : has_(o.has_) {
    if (has_) new (&v_) T(std::move(o.v_)); else new (&e_) E(std::move(o.e_));
  }
  expected& operator=(expected o) noexcept {
    destroy();
    has_ = o.has_;
    if (has_) new (&v_) T(std::move(o.v_)); else new (&e_) E(std::move(o.e_));
    return *this;
  }
  ~expected() { destroy(); }

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  T& value() & { return v_; }
  const T& value() const& { return v_; }
  T&& value() && { return std::move(v_); }
  T& operator*() & { return v_; }
  const T& operator*() const& { return v_; }
  T&& operator*() && { return std::move(v_); }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }
  template <class U>
  T value_or(U&& d) const& { return has_ ? v_ : static_cast<T>(std::forward<U>(d)); }

 private:
  void destroy() {
    if (has_) v_.~T(); else e_.~E();
  }
  bool has_;
  union {
    T v_;
    E e_;
  };
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() : has_(true) {}
  template <class G>
  expected(unexpected<G> u) : has_(false), e_(std::move(u).error()) {}
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const {}
  void operator*() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  bool has_;
  E e_{};
};

}  // namespace sdk
#endif
