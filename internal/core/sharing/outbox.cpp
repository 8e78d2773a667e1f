// The outbox: rows queued inside the recording transaction, the queue bounds, the history trim
// and the status.
#include <time.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "core/config/helpers.h"
#include "core/sharing/sharing.h"

namespace core {
namespace {

// What the outbox needs of a stored configuration.
struct StoredSharing {
  SharingPreferences prefs;
  bool active = false;
  std::string policy;
};

// The sharing settings of the configuration the transaction sees, decoded once per change of the
// stored text: every recorded event asks.
std::shared_ptr<const StoredSharing> ReadStoredSharing(Conn& tx) {
  static std::mutex mu;
  static std::string seen;
  static std::shared_ptr<const StoredSharing> cached;
  auto text = GetSettingText(tx, "config");
  if (!text) return nullptr;
  {
    std::lock_guard lock(mu);
    if (cached && *text == seen) return cached;
  }
  Config cfg;
  if (!base::json::Decode(*text, cfg, false)) return nullptr;
  auto out = std::make_shared<StoredSharing>();
  out->prefs = EffectiveSharing(cfg);
  out->active = SharingActive(out->prefs);
  if (out->active) out->policy = SharingPolicy(out->prefs);
  std::lock_guard lock(mu);
  seen = std::move(*text);
  cached = std::move(out);
  return cached;
}

// RFC 3339 in the service's local zone, trailing zeros of the fraction dropped.
std::string LocalTime(int64_t unixMs) {
  const time_t sec = static_cast<time_t>(unixMs / 1000);
  struct tm tm {};
  localtime_r(&sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (const int64_t ms = unixMs % 1000; ms != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

}  // namespace

std::string SharingEndpoint() { return httpclient::CloudAPI() + "/v1/observations"; }

base::Status TrimSharingHistory(Conn& tx, base::Time now) {
  auto done = tx.Exec(
      "DELETE FROM sharing_outbox WHERE state<>'pending' AND (finished<?1 OR id NOT IN (SELECT id FROM "
      "sharing_outbox WHERE state<>'pending' ORDER BY finished DESC, id DESC LIMIT ?2))",
      now.UnixMilli() - kSharingWeekMs, kSharingFinishedRows);
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Status DiscardPendingSharing(Conn& tx, std::string_view message, base::Time now) {
  auto done = tx.Exec(
      "UPDATE sharing_outbox SET state='discarded', payload='', message=?1, finished=?2 WHERE state='pending'",
      message, now.UnixMilli());
  if (!done) return std::unexpected(done.error());
  return {};
}

void QueueSharing(Transaction& tx, const Event& event) {
  if (event.origin == "system" || event.origin == "external" || event.synthetic) return;
  using Stored = std::shared_ptr<const StoredSharing>;
  const Stored* remembered = tx.Recalled<Stored>("sharing");
  if (!remembered) remembered = &tx.Remember("sharing", ReadStoredSharing(tx));
  const Stored& sharing = *remembered;
  if (!sharing || !sharing->active) return;
  const std::string id = ID();
  const std::string envelope = SharingEnvelope(id, event, sharing->prefs);
  if (envelope.size() > kSharingEnvelopeLimit) return;
  const base::Time now = Now();
  auto inserted = tx.Exec(
      "INSERT INTO sharing_outbox(id, created, next, state, policy, payload) VALUES(?1, ?2, ?2, 'pending', ?3, ?4)",
      id, now.UnixMilli(), sharing->policy, envelope);
  if (inserted) (void)tx.Exec("INSERT INTO sharing_sources(id, event) VALUES(?, ?)", id, event.id);
  // The newest rows survive the count and byte bounds. Up to 128 pending rows of at most 128 KiB
  // each stay within both, which the index alone tells; only a longer queue is measured.
  auto pending = tx.QueryRow("SELECT count(*) FROM sharing_outbox WHERE state='pending'");
  const int64_t fits = kSharingPendingBytes / static_cast<int64_t>(kSharingEnvelopeLimit);
  if (pending && pending->Int(0) <= fits) {
    (void)TrimSharingHistory(tx, now);
    return;
  }
  (void)tx.Exec(
      "UPDATE sharing_outbox SET state='discarded', payload='', message='Queue limit reached', finished=?1 "
      "WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER w AS n, sum(length(CAST(payload AS BLOB))) "
      "OVER w AS total FROM sharing_outbox WHERE state='pending' WINDOW w AS (ORDER BY created DESC, id DESC "
      "ROWS UNBOUNDED PRECEDING)) WHERE n>?2 OR total>?3)",
      now.UnixMilli(), kSharingPendingRows, kSharingPendingBytes);
  (void)TrimSharingHistory(tx, now);
}

StoreHooks AddSharingHooks(StoreHooks hooks) {
  hooks.queueSharing = QueueSharing;
  return hooks;
}

base::Result<SharingStatusReply> SharingStatus(Store& store) {
  SharingStatusReply reply;
  reply.endpoint = SharingEndpoint();
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto totals = c.QueryRow(
        "SELECT count(*), coalesce(sum(length(CAST(payload AS BLOB))), 0) FROM sharing_outbox WHERE "
        "state='pending'");
    if (!totals) return std::unexpected(totals.error());
    reply.pending = totals->Int(0);
    reply.queuedBytes = totals->Int(1);
    auto rows = c.QueryAll(
        "SELECT id, created, state, attempts, message FROM sharing_outbox ORDER BY created DESC, id DESC LIMIT 20");
    if (!rows) return std::unexpected(rows.error());
    for (const Row& r : *rows) {
      reply.recent.push_back({r.Text(0), LocalTime(r.Int(1)), r.Text(2), r.Int(3), r.Text(4)});
    }
    return {};
  }));
  return reply;
}

}  // namespace core
