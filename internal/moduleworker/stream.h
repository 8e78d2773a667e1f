// One relayed session seen as a connection. The service owns the client's connection and sends
// the client's bytes as "data" requests; a reader task of the stream takes the session's
// requests off the input pipe and hands them to the main task: client bytes and the end of input
// to reads, the admit of a shared port's route and the results of passive data connections to
// their own waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "engineipc/messages.h"
#include "moduleworker/conn.h"
#include "moduleworker/emitter.h"
#include "moduleworker/pipe_io.h"

namespace moduleworker {

class StreamConn final : public Conn {
 public:
  // Starts the reader task on `input` (non-blocking). The stream's context ends with the
  // session's deadline, or earlier when the stream is cancelled.
  static base::Result<std::unique_ptr<StreamConn>> Start(const Context& session, int input, Emitter& output,
                                                         const engineipc::Session& s);
  // Cancels the stream and waits for the reader task.
  ~StreamConn() override;

  base::Result<size_t> Read(char* p, size_t n) override;
  // Fails with the context's error once the stream has ended; else Emitter::write.
  base::Status Write(std::string_view bytes) override;
  void SetReadDeadline(Clock::time_point at) override;
  void Close() override { Cancel(); }
  std::string RemoteAddr() const override { return remote_; }

  // The service's admit of the selected route; nullopt when `until` passed first, the context's
  // error when the stream ended.
  base::Result<std::optional<engineipc::Request>> WaitAdmit(Clock::time_point until);
  // The service's answer to a passive request, or the context's error when the stream ended.
  base::Result<sdk::PassiveResult> WaitPassive();

  // Safe from any task, and at most once in effect.
  void Cancel();
  const Context& GetContext() const { return ctx_; }

 private:
  struct Piece {
    std::string data;
    std::optional<base::Error> err;
  };

  StreamConn(const Context& session, int input, Emitter& output, const engineipc::Session& s);
  void ReaderTask();
  // Puts a piece on `in` without waiting; false when it is full.
  bool Offer(Piece p);
  // Waits until `in` takes the piece; false when the stream ended first.
  bool Put(Piece p);
  // True (with lock held) once the context is done; sets err to its error.
  bool DoneLocked(base::Error& err) const;

  const int input_;
  Emitter& output_;
  const std::string remote_;
  const bool routed_;
  const size_t routes_;
  const bool passive_data_;
  const size_t capacity_;
  const uint64_t input_limit_;

  std::stop_source stop_;
  Context ctx_;
  std::unique_ptr<FdWaiter> waiter_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> in_;
  bool in_closed_ = false;
  std::optional<engineipc::Request> admit_;
  std::optional<sdk::PassiveResult> passive_;
  Clock::time_point deadline_ = Clock::time_point::max();

  // The unread rest of the last piece; the main task's alone.
  std::string buffer_;
  std::thread reader_;
};

}  // namespace moduleworker
