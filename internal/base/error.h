// Errors are values: every fallible call returns Result<T> (or Status) and a caller that passes a
// failure up adds its own context in front, giving texts such as "open store: permission denied".
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sys = 0) : message_(std::move(message)), sys_(sys) {}

  // The system's text for errno, lower-case as the messages quote it ("permission denied").
  static Error Sys(int errnum);
  // "<context>: <system text>", keeping errnum so that callers can still test it.
  static Error Sys(std::string_view context, int errnum);

  const std::string& Message() const { return message_; }
  // The errno behind the error, or 0. Wrapping keeps it.
  int Sys() const { return sys_; }
  bool NotFound() const;

  // "<context>: <this message>".
  Error Wrap(std::string_view context) const&;
  Error Wrap(std::string_view context) &&;

 private:
  std::string message_;
  int sys_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The lower-case system text for errno.
std::string SysText(int errnum);

// The text of an exception caught at the edge of a task that the process outlives: the what() of
// a standard exception, else "unknown exception".
std::string ExceptionText(const std::exception_ptr& e);

}  // namespace base

// Passes a failure of `expr` up, prefixed with `context` (a literal or a string).
#define VS_TRY_WRAP(context, expr)                                         \
  do {                                                                     \
    if (auto vs_try_r = (expr); !vs_try_r) {                               \
      return std::unexpected(std::move(vs_try_r).error().Wrap(context));   \
    }                                                                      \
  } while (0)

// Passes a failure of `expr` up unchanged.
#define VS_TRY(expr)                                              \
  do {                                                            \
    if (auto vs_try_r = (expr); !vs_try_r) {                      \
      return std::unexpected(std::move(vs_try_r).error());        \
    }                                                             \
  } while (0)
