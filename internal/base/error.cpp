#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

std::string SysText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error Error::Sys(int errnum) { return Error(SysText(errnum), errnum); }

Error Error::Sys(std::string_view context, int errnum) {
  return Error(fmt::format("{}: {}", context, SysText(errnum)), errnum);
}

bool Error::NotFound() const { return sys_ == ENOENT; }

Error Error::Wrap(std::string_view context) const& {
  return Error(fmt::format("{}: {}", context, message_), sys_);
}

Error Error::Wrap(std::string_view context) && {
  message_.insert(0, ": ");
  message_.insert(0, context);
  return std::move(*this);
}

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace base
