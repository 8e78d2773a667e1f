// Uploads to the cloud's observations API and the sender that works through the outbox.
#include <time.h>

#include <algorithm>
#include <random>

#include "base/sync.h"
#include "core/config/helpers.h"
#include "core/sharing/sharing.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kMaxWait = 24h;

// The acknowledgement of an accepted envelope.
struct Acknowledgement {
  int64_t schemaVersion = 0;
  std::string id;
  bool accepted = false;
  template <class V>
  void Fields(V& v) {
    v("schemaVersion", schemaVersion);
    v("id", id);
    v("accepted", accepted);
  }
};

std::optional<time_t> HttpDate(std::string_view value) {
  // IMF-fixdate, the obsolete RFC 850 form and asctime's form.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  const std::string text(value);
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::seconds> RetryAfter(std::string_view value, base::Time now) {
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = 0;
    for (char c : value) {
      n = n * 10 + (c - '0');
      if (n > kMaxWait.count()) return kMaxWait;
    }
    if (n > 0) return std::chrono::seconds(n);
  }
  auto at = HttpDate(value);
  if (!at) return std::nullopt;
  const int64_t wait = std::clamp<int64_t>(static_cast<int64_t>(*at) - now.Unix(), 0, kMaxWait.count());
  return std::chrono::seconds(wait);
}

httpclient::Request SharingHTTPClient() {
  httpclient::Request req;
  req.method = "POST";
  req.url = SharingEndpoint();
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"User-Agent", "Vellastone-Sharing/1"}};
  req.timeout = 12s;
  req.headTimeout = 10s;
  req.bodyLimit = kSharingAckLimit;
  req.protocols = "https";
  return req;
}

SharingOutcome SendSharing(std::stop_token stop, const httpclient::Request& client, const SharingRow& row) {
  const auto url = httpclient::ParseURL(client.url);
  if (!url || url->scheme != "https" || url->host.empty() || row.id.empty()) {
    return {"failed", "Could not prepare upload"};
  }
  httpclient::Request req = client;
  req.headers.emplace_back("Idempotency-Key", row.id);
  req.body = row.payload;
  req.stop = std::move(stop);
  auto answer = httpclient::Do(req);
  if (!answer) return {"pending", "API unavailable; retry scheduled"};
  const int status = answer->status;
  if (status == 200 || status == 201 || status == 202) {
    Acknowledgement ack;
    const bool valid = !answer->truncated && base::json::Decode(answer->body, ack, false) &&
                       ack.schemaVersion == 1 && ack.id == row.id && ack.accepted;
    if (!valid) return {"pending", "API acknowledgement invalid; retry scheduled"};
    return {"delivered", "Accepted by API"};
  }
  if (status == 408 || status == 429 || status >= 500) {
    SharingOutcome out{"pending", "API returned HTTP " + std::to_string(status) + "; retry scheduled"};
    if (auto wait = RetryAfter(answer->Header("Retry-After"), Now())) out.wait = *wait;
    return out;
  }
  return {"failed", "API rejected upload (HTTP " + std::to_string(status) + ")"};
}

base::Status SharingSender::SaveConfig(const Config& previous, const Config& next,
                                       const std::function<base::Status(Transaction&)>& also) {
  std::lock_guard lock(mu_);
  const bool changed = SharingPolicy(EffectiveSharing(previous)) != SharingPolicy(EffectiveSharing(next));
  if (changed && inflight_) inflight_->request_stop();
  return store_.Transact([&](Transaction& tx) -> base::Status {
    VS_TRY(SetSetting(tx, "config", next));
    if (also) VS_TRY(also(tx));
    if (changed) {
      const base::Time now = Now();
      VS_TRY(DiscardPendingSharing(tx, "Sharing preferences changed", now));
      VS_TRY(TrimSharingHistory(tx, now));
    }
    return {};
  });
}

bool SharingSender::Deliver(base::Time now) {
  std::unique_lock lock(mu_);
  if (ctx_.stop_requested()) return false;
  const SharingPreferences prefs = EffectiveSharing(store_.Config());
  const bool active = SharingActive(prefs);
  (void)store_.Transact([&](Transaction& tx) -> base::Status {
    (void)tx.Exec(
        "UPDATE sharing_outbox SET state='discarded', payload='', message='Delivery expired after seven days', "
        "finished=?1 WHERE state='pending' AND created<?2",
        now.UnixMilli(), now.UnixMilli() - kSharingWeekMs);
    if (!active) (void)DiscardPendingSharing(tx, "Sharing disabled", now);
    (void)TrimSharingHistory(tx, now);
    return {};
  });
  if (!active) return false;

  std::optional<SharingRow> due;
  (void)store_.WithConnection([&](Conn& c) -> base::Status {
    auto row = c.QueryRow(
        "SELECT id, created, attempts, policy, payload FROM sharing_outbox WHERE state='pending' AND next<=? "
        "ORDER BY created, id LIMIT 1",
        now.UnixMilli());
    if (row) due = SharingRow{row->Text(0), row->Int(1), row->Int(2), row->Text(3), row->Text(4)};
    return {};
  });
  if (!due) return false;
  if (due->policy != SharingPolicy(prefs)) {
    (void)store_.WithConnection([&](Conn& c) -> base::Status {
      (void)c.Exec(
          "UPDATE sharing_outbox SET state='discarded', payload='', message='Sharing preferences changed', "
          "finished=? WHERE id=? AND state='pending'",
          now.UnixMilli(), due->id);
      return {};
    });
    return true;
  }

  std::stop_source upload;
  inflight_ = upload;
  lock.unlock();
  SharingOutcome out;
  {
    std::stop_callback stopping(ctx_, [&upload] { upload.request_stop(); });
    out = SendSharing(upload.get_token(), SharingHTTPClient(), *due);
  }
  upload.request_stop();
  lock.lock();
  inflight_.reset();

  const int64_t attempts = due->attempts + 1;
  if (out.state == "pending" && attempts >= kSharingAttempts) {
    out = {"failed", "Delivery failed after eight attempts"};
  }
  (void)store_.WithConnection([&](Conn& c) -> base::Status {
    if (out.state == "pending") {
      thread_local std::mt19937_64 rng(std::random_device{}());
      const auto backoff = std::chrono::minutes(int64_t{1} << std::min<int64_t>(attempts, 10)) +
                           std::chrono::seconds(std::uniform_int_distribution<int>(0, 29)(rng));
      const auto wait = std::max<std::chrono::seconds>(backoff, out.wait);
      (void)c.Exec("UPDATE sharing_outbox SET attempts=?, next=?, message=? WHERE id=? AND state='pending'", attempts,
                   now.Add(wait).UnixMilli(), out.message, due->id);
    } else {
      (void)c.Exec(
          "UPDATE sharing_outbox SET attempts=?, state=?, message=?, finished=?, payload='' WHERE id=? AND "
          "state='pending'",
          attempts, out.state, out.message, now.UnixMilli(), due->id);
    }
    return {};
  });
  (void)store_.Transact([&](Transaction& tx) { return TrimSharingHistory(tx, now); });
  return true;
}

void SharingSender::Run(std::stop_token stop) {
  while (base::SleepFor(stop, 10s)) {
    for (int i = 0; i < 10 && !stop.stop_requested(); ++i) {
      if (!Deliver(Now())) break;
    }
  }
}

}  // namespace core
