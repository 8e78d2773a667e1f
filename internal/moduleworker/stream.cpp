#include "moduleworker/stream.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engineipc/frame.h"
#include "engineipc/validate.h"
#include "workersandbox/sandbox.h"

namespace moduleworker {
namespace {

constexpr size_t kRoutedCapacity = 32;
// Bounds of a passive result from the service.
constexpr size_t kMaxPassiveText = 128;
constexpr int64_t kMaxPassiveBytes = 16385;
constexpr size_t kMaxPassiveDigest = 64;

bool PassiveResultInBounds(const sdk::PassiveResult& r) {
  return r.address.size() <= kMaxPassiveText && r.error.size() <= kMaxPassiveText && r.bytes >= 0 &&
         r.bytes <= kMaxPassiveBytes && r.sha256.size() <= kMaxPassiveDigest;
}

// Waits on cv until `at` (which may be the far future) or until pred holds.
template <class Pred>
void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point at, Pred pred) {
  if (at == Clock::time_point::max()) {
    cv.wait(lock, pred);
  } else {
    cv.wait_until(lock, at, pred);
  }
}

}  // namespace

base::Error ContextError(const Context& ctx) {
  return base::Error(std::string(ctx.stop.stop_requested() ? kCanceled : kDeadlineExceeded));
}

bool IsTimeout(const base::Error& e) { return e.Message() == kTimeout || e.Message() == kDeadlineExceeded; }

StreamConn::StreamConn(const Context& session, int input, Emitter& output, const engineipc::Session& s)
    : input_(input),
      output_(output),
      remote_(s.remoteAddress),
      routed_(!s.routes.empty()),
      routes_(s.routes.size()),
      passive_data_(s.profile.passiveData),
      capacity_(routed_ || passive_data_ ? kRoutedCapacity : 1),
      input_limit_(static_cast<uint64_t>(output.Limits().inputKiB) * 1024) {
  ctx_.deadline = session.deadline;
  ctx_.stop = stop_.get_token();
}

base::Result<std::unique_ptr<StreamConn>> StreamConn::Start(const Context& session, int input, Emitter& output,
                                                            const engineipc::Session& s) {
  std::unique_ptr<StreamConn> conn(new StreamConn(session, input, output, s));
  auto waiter = FdWaiter::Make(input, POLLIN);
  if (!waiter) return std::unexpected(waiter.error());
  conn->waiter_ = std::move(*waiter);
  conn->waiter_->SetDeadline(session.deadline);
  conn->reader_ = workersandbox::StartThread([c = conn.get()] { c->ReaderTask(); });
  return conn;
}

StreamConn::~StreamConn() {
  Cancel();
  if (reader_.joinable()) reader_.join();
}

void StreamConn::Cancel() {
  {
    std::lock_guard lock(mu_);
    if (!stop_.request_stop()) return;
  }
  if (waiter_) waiter_->Wake();
  cv_.notify_all();
}

bool StreamConn::DoneLocked(base::Error& err) const {
  if (ctx_.Done()) {
    err = ContextError(ctx_);
    return true;
  }
  return false;
}

bool StreamConn::Offer(Piece p) {
  {
    std::lock_guard lock(mu_);
    if (in_.size() >= capacity_) return false;
    in_.push_back(std::move(p));
  }
  cv_.notify_all();
  return true;
}

bool StreamConn::Put(Piece p) {
  std::unique_lock lock(mu_);
  base::Error err;
  WaitUntil(cv_, lock, ctx_.deadline, [&] { return in_.size() < capacity_ || DoneLocked(err); });
  if (in_.size() >= capacity_) return false;
  in_.push_back(std::move(p));
  lock.unlock();
  cv_.notify_all();
  return true;
}

void StreamConn::ReaderTask() {
  uint64_t total = 0;
  bool admitted = false;
  bool input_ended = false;
  const engineipc::WaitReady wait = waiter_->AsWaitReady();
  for (;;) {
    Piece p;
    // A failure of the pipe itself (the service went away, a broken frame) ends the reading:
    // nothing can follow it.
    bool pipe_failed = false;
    auto frame = engineipc::Read(input_, engineipc::kMaxStreamRequest, wait);
    if (stop_.stop_requested()) break;
    if (!frame) {
      p.err = frame.error();
      pipe_failed = true;
    } else {
      engineipc::Request req;
      if (auto d = base::json::Decode(*frame, req, /*strict=*/false); !d) {
        p.err = d.error();
      } else if (req.kind == engineipc::kRequestPassiveResult && req.passive && passive_data_) {
        bool queued = false;
        if (PassiveResultInBounds(*req.passive)) {
          std::lock_guard lock(mu_);
          if (!passive_) {
            passive_ = std::move(req.passive);
            queued = true;
          }
        }
        if (!queued) {
          Cancel();
          break;
        }
        cv_.notify_all();
        continue;
      } else if (req.kind == engineipc::kRequestAdmit && routed_ && !admitted && req.route >= 0 &&
                 static_cast<size_t>(req.route) < routes_) {
        if (!engineipc::ValidateSimulation(req.simulation)) {
          Cancel();
          break;
        }
        {
          std::lock_guard lock(mu_);
          admit_ = std::move(req);
        }
        cv_.notify_all();
        admitted = true;
        if (input_ended) break;
        continue;
      } else if (req.kind == engineipc::kRequestEOF) {
        p.err = base::Error(std::string(engineipc::kEndOfInput));
      } else if (req.kind == engineipc::kRequestData && !req.data.empty() &&
                 req.data.size() <= engineipc::kMaxDataChunk) {
        p.data = std::move(req.data);
      } else {
        p.err = base::Error("invalid stream envelope");
      }
    }
    if (!p.data.empty()) {
      total += p.data.size();
      if (total > input_limit_) {
        p.err = base::Error("module input byte limit reached");
        p.data.clear();
      }
    }
    const bool failed = p.err.has_value();
    const bool eof = failed && engineipc::IsEndOfInput(*p.err);
    if ((routed_ && !admitted) || passive_data_) {
      if (!Offer(std::move(p))) {
        Cancel();
        break;
      }
      if (!failed) continue;
      // After the client's input ended a shared port still needs its admit, and a passive-data
      // engine the results of the data connections it asks for while it finishes what it has.
      if (eof && !pipe_failed) {
        input_ended = true;
        continue;
      }
      Cancel();
      break;
    }
    if (!Put(std::move(p)) || failed) break;
  }
  {
    std::lock_guard lock(mu_);
    in_closed_ = true;
  }
  cv_.notify_all();
}

base::Result<size_t> StreamConn::Read(char* p, size_t n) {
  if (n == 0) return 0;
  if (!buffer_.empty()) {
    const size_t k = std::min(n, buffer_.size());
    std::memcpy(p, buffer_.data(), k);
    buffer_.erase(0, k);
    return k;
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (!in_.empty()) {
      Piece piece = std::move(in_.front());
      in_.pop_front();
      lock.unlock();
      cv_.notify_all();
      if (piece.err) return std::unexpected(std::move(*piece.err));
      const size_t k = std::min(n, piece.data.size());
      std::memcpy(p, piece.data.data(), k);
      buffer_.assign(piece.data, k);
      return k;
    }
    if (base::Error err; DoneLocked(err)) return std::unexpected(std::move(err));
    if (in_closed_) return base::Fail(std::string(engineipc::kEndOfInput));
    if (Clock::now() >= deadline_) return base::Fail(std::string(kTimeout));
    const Clock::time_point until = std::min(deadline_, ctx_.deadline);
    const Clock::time_point seen = deadline_;
    WaitUntil(cv_, lock, until, [&] {
      return !in_.empty() || in_closed_ || ctx_.stop.stop_requested() || deadline_ != seen;
    });
  }
}

base::Status StreamConn::Write(std::string_view bytes) {
  if (ctx_.Done()) return std::unexpected(ContextError(ctx_));
  return output_.Write(bytes);
}

void StreamConn::SetReadDeadline(Clock::time_point at) {
  {
    std::lock_guard lock(mu_);
    deadline_ = at;
  }
  cv_.notify_all();
}

base::Result<std::optional<engineipc::Request>> StreamConn::WaitAdmit(Clock::time_point until) {
  std::unique_lock lock(mu_);
  base::Error err;
  WaitUntil(cv_, lock, std::min(until, ctx_.deadline), [&] { return admit_.has_value() || ctx_.stop.stop_requested(); });
  if (admit_) return std::optional<engineipc::Request>(std::move(admit_));
  if (DoneLocked(err)) return std::unexpected(std::move(err));
  return std::optional<engineipc::Request>();
}

base::Result<sdk::PassiveResult> StreamConn::WaitPassive() {
  std::unique_lock lock(mu_);
  base::Error err;
  WaitUntil(cv_, lock, ctx_.deadline, [&] { return passive_.has_value() || ctx_.stop.stop_requested(); });
  if (passive_) {
    sdk::PassiveResult r = std::move(*passive_);
    passive_.reset();
    return r;
  }
  DoneLocked(err);
  return std::unexpected(std::move(err));
}

}  // namespace moduleworker
