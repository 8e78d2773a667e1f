#include "base/time.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date, and back (H. Hinnant's civil algorithms).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Writes v as exactly `width` decimal digits, zero-padded, at out.
char* PutDigits(char* out, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

// Every stored record carries several of these texts: written digit by digit, without a
// format string to parse each time.
std::string FormatWith(int64_t sec, int32_t nsec, bool fixed) {
  const int64_t days = FloorDiv(sec, 86400);
  const int64_t rem = sec - days * 86400;
  const Civil c = CivilFromDays(days);
  char buf[48];
  char* p = buf;
  if (c.year < 0 || c.year > 9999) {
    // Outside four digits, as the formatting of a year has always written it.
    const std::string year = fmt::format("{:04d}", c.year);
    p = std::copy(year.begin(), year.end(), p);
  } else {
    p = PutDigits(p, c.year, 4);
  }
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = 'T';
  p = PutDigits(p, rem / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, (rem / 60) % 60, 2);
  *p++ = ':';
  p = PutDigits(p, rem % 60, 2);
  if (fixed || nsec != 0) {
    *p++ = '.';
    char* frac = p;
    p = PutDigits(p, nsec, 9);
    if (!fixed) {
      while (p > frac && p[-1] == '0') --p;
    }
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string Time::Format() const { return FormatWith(sec_, nsec_, true); }

std::string Time::FormatTrimmed() const { return FormatWith(sec_, nsec_, false); }

std::string Time::FormatLocalStamp() const {
  const time_t t = static_cast<time_t>(sec_);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {:?}: not an RFC 3339 date and time", std::string(s)); };
  int64_t year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return Failf("parsing time {:?}: value out of range", std::string(s));
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
    if (n == 0 || n > 9) return bad();
    Digits(s, pos, n, nsec);
    for (size_t i = n; i < 9; ++i) nsec *= 10;
    pos += n;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return FromUnix(days * 86400 + hour * 3600 + minute * 60 + second - offset, nsec);
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec);
}

}  // namespace base
