// Incidents, the devices the decoys saw, the test incident and the evidence export.
#include <charconv>

#include "base/strings.h"
#include "core/alerts/policy.h"
#include "core/config/helpers.h"
#include "core/service/api.h"
#include "core/service/api_records.h"
#include "core/service/service.h"
#include "core/store/alerting.h"

namespace core {
namespace {

namespace json = base::json;

constexpr char kIncidentGone[] = "incident not found";

int64_t QueryInt(const Request& req, std::string_view key) {
  const std::string text = req.QueryValue(key);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() ? n : 0;
}

}  // namespace

Awaitable IncidentBatchRoute(Service& s, Request& q, Response& w) {
  incidentBatch batch;
  if (!Decode(w, q, batch)) co_return;
  if (auto valid = batch.Validate(); !valid) {
    ApiError(w, 400, valid.error().Message());
    co_return;
  }
  if (auto done = s.GetStore().BatchIncidents(batch.action, batch.ids); !done) {
    if (done.error().Message() == kAlertsUnavailable) {
      ApiError(w, 409, done.error().Message());
    } else {
      ApiError(w, 500, "could not update the selected alerts; no changes were saved");
    }
    co_return;
  }
  s.Broadcast("event");
  json::Value v = json::Value::object();
  v["action"] = batch.action;
  v["count"] = static_cast<int64_t>(batch.ids.size());
  v["ids"] = json::ToValue(batch.ids);
  WriteJson(w, 200, v);
}

Awaitable IncidentsRoute(Service& s, Request& q, Response& w) {
  std::optional<std::string> threshold;
  const std::string t = q.QueryValue("threshold");
  if (t == "current") {
    threshold = s.Config()->alertThreshold;
  } else if (!t.empty()) {
    if (SeverityRank(t) == kUnranked) {
      ApiError(w, 400, "invalid alert threshold");
      co_return;
    }
    threshold = t;
  }
  auto list = s.GetStore().Incidents(QueryInt(q, "limit"), QueryInt(q, "offset"), q.QueryValue("q"),
                                     q.QueryValue("status"), threshold);
  if (!list) {
    ApiError(w, 500, list.error().Message());
    co_return;
  }
  WriteJson(w, 200, json::ToValue(*list));
}

Awaitable IncidentGetRoute(Service& s, Request& q, Response& w) {
  auto detail = s.GetStore().Incident(q.PathValue("id"));
  if (!detail) {
    ApiError(w, 404, kIncidentGone);
    co_return;
  }
  json::Value v = json::Value::object();
  v["incident"] = json::ToValue(detail->incident);
  v["events"] = json::ToValue(detail->events);
  WriteJson(w, 200, v);
}

Awaitable IncidentPatchRoute(Service& s, Request& q, Response& w) {
  IncidentEdit edit;
  if (!Decode(w, q, edit)) co_return;
  // Notes are shown again in the page and the export: lines of text, no escape sequences. Notes
  // stored before that rule come back as they are with every change of status or mute.
  const auto stored_notes = [&] {
    auto stored = s.GetStore().IncidentHeader(q.PathValue("id"));
    return stored && stored->notes == edit.notes;
  };
  base::Status done;
  if (edit.notes.size() > 8192) {
    done = base::Fail("notes are too long");
  } else if (base::HasControl(edit.notes, "\t\n\r") && !stored_notes()) {
    done = base::Fail("use notes without control characters");
  } else {
    done = s.GetStore().EditIncident(q.PathValue("id"), edit.status, edit.notes, edit.mutedUntil);
  }
  if (!done) {
    StoreError(w, done.error(), 400, kIncidentGone);
    co_return;
  }
  s.Broadcast("event");
  WriteJson(w, 200, json::ToValue(OK{}));
}

Awaitable DevicesRoute(Service& s, Request&, Response& w) {
  WriteJson(w, 200, json::ToValue(s.GetStore().Devices()));
  co_return;
}

Awaitable DevicePatchRoute(Service& s, Request& q, Response& w) {
  DeviceLabel label;
  if (!Decode(w, q, label)) co_return;
  if (label.label.size() > 100) {
    ApiError(w, 400, "label too long");
    co_return;
  }
  // A label is shown in lists, terminals and logs: one line of text, no escape sequences.
  if (base::HasControl(label.label)) {
    ApiError(w, 400, "use a label without control characters");
    co_return;
  }
  if (auto done = s.GetStore().LabelDevice(q.PathValue("id"), label.label); !done) {
    StoreError(w, done.error(), 400, "device not found");
    co_return;
  }
  WriteJson(w, 200, json::ToValue(OK{}));
}

Awaitable TestIncidentRoute(Service& s, Request&, Response& w) {
  s.TestIncident();
  WriteJson(w, 202, json::ToValue(OK{}));
  co_return;
}

Awaitable ExportRoute(Service& s, Request&, Response& w) {
  w.SetHeader("Content-Type", "application/x-ndjson");
  w.SetHeader("Content-Disposition", "attachment; filename=\"vellastone-evidence.ndjson\"");
  const int64_t cutoff = Now().UnixMilli();
  int64_t after_ms = 0;
  std::string after_id;
  for (;;) {
    auto page = s.GetStore().ExportPage(after_ms, after_id, cutoff);
    if (!page) co_return;
    for (const Event& e : *page) {
      w.Write(json::Encode(e) + "\n");
      after_ms = e.at.UnixMilli();
      after_id = e.id;
    }
    if (!co_await w.Flush()) co_return;
    if (page->size() < 1000) co_return;
  }
}

}  // namespace core
