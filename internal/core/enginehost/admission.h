// Admission: the engine host's counts of who may start a worker, and the place that one admitted
// worker holds in them. Serve, Datagram and the self-test admit their work themselves; nothing
// outside the engine host asks for a place. Package-private.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/config/config.h"

namespace core {

class EngineHost;

inline constexpr int64_t kWorkerSlots = 8;

// The admission classes of Serve and Datagram; self-tests have none.
inline constexpr const char* kClassGeneral = "general";
inline constexpr const char* kClassAuthentication = "authentication";
inline constexpr const char* kClassUDP = "udp";

// True for the errors of a refusal for capacity, which count as rejections and make a queued
// session wait.
bool IsAdmissionBusy(const base::Error& e);

// The admission class of a session: "authentication" for the remote-login decoys, else
// "general".
std::string AdmissionClass(const Module& m, const std::string& transport);

// One admitted worker's place in the counts; given back when destroyed or released.
class AdmissionSlot {
 public:
  AdmissionSlot() = default;
  AdmissionSlot(AdmissionSlot&& o) noexcept;
  AdmissionSlot& operator=(AdmissionSlot&& o) noexcept;
  ~AdmissionSlot() { release(); }
  void release();

 private:
  friend class EngineHost;
  AdmissionSlot(EngineHost* host, uint64_t id, std::string key, std::string source, std::string cls, bool slot)
      : host_(host), id_(id), key_(std::move(key)), source_(std::move(source)), class_(std::move(cls)), slot_(slot) {}
  EngineHost* host_ = nullptr;
  uint64_t id_ = 0;  // the running session's entry in the host, 0 when it has none
  std::string key_, source_, class_;
  bool slot_ = false;  // holds a worker slot and a class count, not only a module count
};

}  // namespace core
