// Sharing of observations with the maker's cloud: the preferences' policy fingerprint, the
// observation that a recorded event becomes under a sharing profile, the outbox in the database
// (rows queued inside the event's recording transaction, bounded in count, bytes and age), the
// upload of one row to the cloud's observations API, and the sender that works through the
// outbox one row at a time.
//
// The sender's lock serialises one upload step and one save of the preferences; it is released
// while a request is in flight, so that a save cancels the upload rather than waiting for it.
// Lock order: the service's configuration-change lock, then the sender's lock, then the store's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/store/records.h"
#include "core/store/store.h"
#include "httpclient/httpclient.h"

namespace core {

inline constexpr size_t kSharingEnvelopeLimit = 131072;
inline constexpr int64_t kSharingPendingRows = 1000;
inline constexpr int64_t kSharingPendingBytes = 16777216;
inline constexpr int64_t kSharingFinishedRows = 100;
inline constexpr int64_t kSharingAttempts = 8;
inline constexpr size_t kSharingAckLimit = 4096;
// Pending rows expire, and finished rows are kept, for seven days (in milliseconds).
inline constexpr int64_t kSharingWeekMs = int64_t{7} * 24 * 3600 * 1000;

// The preferences of a configuration: absent ones are disabled with profile "minimal", an empty
// profile reads as "minimal".
SharingPreferences EffectiveSharing(const Config& cfg);
// Enabled and passing the check.
bool SharingActive(const SharingPreferences& prefs);

// The lower-case hexadecimal SHA-256 of {"Enabled":…,"Fields":{the nine effective switches}}.
std::string SharingPolicy(const SharingPreferences& prefs);

// The text as it may leave the machine: masked unless keepSecrets, invalid UTF-8 repaired, and
// cut on a character boundary to at most limit bytes followed by "… [truncated]".
std::string SharingText(std::string_view text, size_t limit, bool keepSecrets);

// The observation of an event under the preferences' effective switches.
base::json::Value SharingObservation(const Event& event, const SharingPreferences& prefs);
// The uploaded document's JSON: schema version 1, the row id and the observation.
std::string SharingEnvelope(std::string_view id, const Event& event, const SharingPreferences& prefs);
// The envelope of the fixed sample event under the preferences, with the all-zero id.
base::json::Value SharingPreview(const SharingPreferences& prefs);

// --- the outbox -----------------------------------------------------------------------------

// Queues the recorded event's observation inside its recording transaction when the stored
// configuration shares; every failure leaves the event unshared and is not reported.
void QueueSharing(Transaction& tx, const Event& event);
// The store's sharing step.
StoreHooks AddSharingHooks(StoreHooks hooks);
// Deletes finished rows older than 7 days or beyond the 100 newest.
base::Status TrimSharingHistory(Conn& tx, base::Time now);
// Sets every pending row to "discarded" with the message, payload emptied.
base::Status DiscardPendingSharing(Conn& tx, std::string_view message, base::Time now);

// The cloud's observations endpoint.
std::string SharingEndpoint();

// One row of the status.
struct SharingDelivery {
  std::string id;
  std::string created;  // in the service's local zone
  std::string state;
  int64_t attempts = 0;
  std::string message;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("created", created);
    v("state", state);
    v("attempts", attempts);
    v("message", message, base::json::kOmitEmpty);
  }
};
struct SharingStatusReply {
  std::string endpoint;
  int64_t pending = 0;
  int64_t queuedBytes = 0;
  std::vector<SharingDelivery> recent;  // the 20 newest
  template <class V>
  void Fields(V& v) {
    v("endpoint", endpoint);
    v("pending", pending);
    v("queuedBytes", queuedBytes);
    v("recent", recent);
  }
};
base::Result<SharingStatusReply> SharingStatus(Store& store);

// --- uploads --------------------------------------------------------------------------------

struct SharingRow {
  std::string id;
  int64_t created = 0;  // Unix milliseconds
  int64_t attempts = 0;
  std::string policy;
  std::string payload;
};

struct SharingOutcome {
  std::string state;  // "delivered", "pending" or "failed"
  std::string message;
  std::chrono::seconds wait{0};  // the least wait before the next attempt
};

// The upload request of a row, without its body: TLS 1.2 or later, 10 s for the answer's head,
// 12 s in all, no redirects followed, answers read to 4096 bytes.
httpclient::Request SharingHTTPClient();
// One upload of the row; stop cancels it (an answer never came, then).
SharingOutcome SendSharing(std::stop_token stop, const httpclient::Request& client, const SharingRow& row);
// The wait a Retry-After value asks for: whole seconds (capped at 24 hours) or an HTTP date
// counted from now (negative as 0, capped at 24 hours); none when it is neither.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value, base::Time now);

class SharingSender {
 public:
  // ctx ends with the service; the preferences are read from the stored configuration.
  SharingSender(Store& store, std::stop_token ctx) : store_(store), ctx_(std::move(ctx)) {}

  // Writes the new configuration under "config" in one transaction with also's writes; when the
  // sharing policy changes, the upload in flight is cancelled and every pending row discarded.
  base::Status SaveConfig(const Config& previous, const Config& next,
                          const std::function<base::Status(Transaction&)>& also);
  // One upload step at now: expires, discards and trims, then handles the oldest due row.
  // Whether a row was handled.
  bool Deliver(base::Time now);
  // The upload task: every 10 s up to 10 steps, until stop.
  void Run(std::stop_token stop);

 private:
  Store& store_;
  std::stop_token ctx_;
  std::mutex mu_;
  std::optional<std::stop_source> inflight_;
};

}  // namespace core
