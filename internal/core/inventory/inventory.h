// The device inventory of every home network the service has watched, and the scan records that
// feed it: one device per network and MAC address (or per IP address while no MAC is known), the
// addresses it used, one service per TCP port found open on it and a change log. Every
// observation passes one merge inside a database transaction: scans, passive discovery, the decoys'
// visitors and the one-time imports. Scan saves also park the port-open events of hosts whose MAC
// is not known yet, and release them once it is or the job has ended.
//
// Reads take no store lock; merges and other read-modify-write sequences run in transactions of
// `Transact`, which holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/inventory/records.h"
#include "core/store/store.h"

namespace core {

inline constexpr int64_t kDeviceLimit = 4096;   // device rows of all networks
inline constexpr int64_t kServiceLimit = 512;   // services per device
inline constexpr int64_t kListedDevices = 4096;  // devices per listing
inline constexpr size_t kSearchLimit = 200;      // bytes of a listing's search text

// --- network identity ---------------------------------------------------------------------------

// The network id that scopes the inventory, scans, schedules, events and incidents of a
// configuration: the current network's verified "v2:" fingerprint when unfamiliar networks are
// allowed (else "unverified:" interface ":" address), otherwise the approved "v2:" fingerprint or
// "local:" interface ":" address.
std::string InventoryNetwork(const Config& cfg);
// The first 12 bytes of SHA-256 over network "|" MAC (or the IP address without a MAC), in hex.
std::string InventoryID(std::string_view network, std::string_view ip, std::string_view mac);

// --- store and merge ------------------------------------------------------------------------------

struct LoadedDevice {
  bool found = false;
  InventoryDevice device;  // a fresh record with a free id when not found
};
// The newest device of the network with this MAC, or without a MAC the newest MAC-less device at
// this address.
base::Result<LoadedDevice> LoadInventoryDevice(Conn& c, std::string_view network, std::string_view ip,
                                               std::string_view mac);
// Writes the device without its derived values (which are cleared in the caller's record too);
// a row keeps the network it was created with.
base::Status SaveInventoryDevice(Conn& c, InventoryDevice& device);
// Adds one change-log entry for the device in its state at this moment; the summary is masked.
base::Status RecordInventoryChange(Conn& c, base::Time at, std::string_view kind, std::string_view summary,
                                   int64_t port, const InventoryDevice& device);

// Merges one observed host into the network's inventory at time `at` on behalf of a source
// ("scan", "neighbor-cache", "ssdp", "mdns", "honeypot" or "legacy"). Scans pass their job id,
// whether the job was a completed port scan (inspected), and, unless first-run, a list that
// receives one discovery event per newly open or reopened port. The caller owns the transaction
// and rolls it back on an error.
base::Status MergeInventoryHost(Conn& tx, std::string_view network, base::Time at, std::string_view source,
                                bool inspected, ScanHost host, std::string_view jobId, std::vector<Event>* events);
// One passive observation merged in a transaction of its own.
base::Status ObserveInventory(Store& store, std::string_view network, base::Time at, std::string_view source,
                              const ScanHost& host);
// The stored service of a device on a TCP port, or none.
base::Result<std::optional<InventoryService>> StoredService(Conn& c, std::string_view device, int64_t port);
// Recomputes the device's operating-system summary from its services' banners (in memory).
base::Status RefreshInventoryOS(Conn& c, InventoryDevice& device);

// The one-time imports of the start: the stored scan history and the legacy device list
// (settings "inventory-identity-v2" and "inventory-v1"), and the OS summaries of existing
// devices ("inventory-os-v1"). A failure is returned and the import runs again at the next start.
base::Status BackfillInventory(Store& store);
base::Status BackfillInventoryOS(Store& store);
base::Status BackfillDeviceOS(Store& store, std::string_view id);

// Clears banners older than the retention (0 or less: 30 days), keeps the 5000 newest changes
// within it, deletes devices not observed for 180 days and trims service data to 64 MiB.
// Errors are ignored.
void PruneInventory(Store& store, int64_t retentionDays);

// Fills the store's inventory pruning step.
StoreHooks AddInventoryHooks(StoreHooks hooks);

// --- queries --------------------------------------------------------------------------------------

// The devices of a network (empty: every network, superseded MAC-less records included), newest
// observation first, at most 4096, matching the search text when one is given; each with up to 8
// service summaries and its derived values.
base::Result<std::vector<InventoryDevice>> InventoryDevices(Store& store, std::string_view network,
                                                            std::string_view search);
// One device with all its services (risk filled) and its 50 newest changes; an error when it is
// gone.
base::Result<InventoryDetail> ReadInventoryDetail(Store& store, std::string_view id);
// The stored record of one device, as saved.
base::Result<InventoryDevice> StoredInventoryDevice(Store& store, std::string_view id);
// Sets the user's name for a device (and for its legacy row); "use a device name of up to 100
// characters" for a longer one or one with a control character (a line break, a NUL, an escape),
// the store's no-row error for a device that is not there.
base::Status LabelInventoryDevice(Store& store, std::string_view id, std::string_view label);
// Marks the addresses that an identified device of the same network answered at later, and orders
// each device's addresses: the current one first, then by last seen, latest first.
base::Status AnnotateAddressOwnership(Conn& c, std::vector<InventoryDevice>& devices);
// The status counters, with `devices` counting the current network's inventory.
Stats InventoryStats(Store& store, const Config& cfg);
// The devices of a network without superseded MAC-less records, newest observation first, at most
// 4096, with their address ownership.
base::Result<std::vector<InventoryDevice>> DiscoveryDevices(Store& store, std::string_view network);

// --- device alerts --------------------------------------------------------------------------------

inline constexpr uint64_t kAlertOffsetLimit = 1'000'000;
// The counters of the incidents that concern the device.
base::Result<DeviceAlertSummary> ReadDeviceAlertSummary(Conn& c, const InventoryDevice& device);
base::Status AnnotateDeviceAlerts(Conn& c, std::vector<InventoryDevice>& devices);
// 20 of the device's incidents from the offset, newest first; "invalid alert offset" above 1,000,000.
base::Result<DeviceAlertPage> DeviceAlerts(Store& store, uint64_t offset, const InventoryDevice& device);

// --- exposure views ---------------------------------------------------------------------------------

// The open services of a network (empty: every network) that a listing shows.
base::Result<int64_t> ExposureCount(Store& store, std::string_view network);
base::Result<ExposureSummary> ReadExposureSummary(Store& store, std::string_view network);
// 50 devices behind one port from the offset, most recently seen first.
base::Result<ExposureDetail> ReadExposureDetail(Store& store, std::string_view network, int64_t port, int64_t offset);

// --- port-open events and their parking -----------------------------------------------------------

// The discovery event of a port that is new on the device ("service-new") or open again
// ("service-open").
Event OpenPortEvent(std::string_view ip, std::string_view change, std::string_view jobId, const InventoryDevice& device,
                    const InventoryService& service);
// Parks an event until its host's MAC is known; one per job, address and port.
base::Status HoldDiscovery(Conn& c, const Event& event);
// The parked events of a job (of one address, or all with an empty one), by time, address, port.
base::Result<std::vector<Event>> PendingDiscoveries(Conn& c, std::string_view jobId, std::string_view ip);
// Gives the parked events of the address seen within 5 minutes of `seen` the device's identity;
// drops those whose port the device already had open.
base::Status IdentifyPendingDiscoveries(Conn& c, std::string_view ip, std::string_view jobId, base::Time seen,
                                        const InventoryDevice& device);
// Moves the services of a provisional MAC-less device onto the identified device.
base::Status MergeProvisionalServices(Conn& c, const InventoryDevice& identified, const InventoryDevice& provisional);
// Appends the parked events of the job that carry a MAC (all of them with `all`) to released and
// deletes their rows.
base::Status FinishPendingDiscoveries(Conn& c, std::string_view jobId, bool all, std::vector<Event>& released);
// Runs `collect` in one transaction, then records each event it gathered (secrets prepared) and
// groups it into its incident in the same transaction; the incidents touched, each once.
base::Result<std::vector<Incident>> RecordFindings(
    Store& store, bool retainSecrets, const std::function<base::Status(Transaction&, std::vector<Event>&)>& collect);
// Records the events that jobs no longer running left parked; the incidents they touched.
base::Result<std::vector<Incident>> RecoverPendingDiscoveries(Store& store, bool retainSecrets);

// --- scan records ---------------------------------------------------------------------------------

// Stores the job, its changed hosts (none at the first save) and their inventory merge, and
// records the events it produced, in one transaction; the incidents touched. `retainSecrets` is
// the configuration's capture policy.
base::Result<std::vector<Incident>> SaveScanAlerts(Store& store, const std::map<std::string, ScanHost>* hosts,
                                                   const ScanJob& job, bool retainSecrets);
// The 20 newest jobs.
base::Result<std::vector<ScanJob>> ScanJobs(Store& store);
// One job with at most 1024 of its hosts, by address text; risk filled on read.
base::Result<ScanDetail> ReadScanDetail(Store& store, std::string_view id);

// Deletes a finished job with its hosts and parked discoveries; false when the job is running,
// the store's no-row error when there is no job of that id.
base::Result<bool> DeleteScanJob(Store& store, std::string_view id);

// Where a device was last seen: the device id of the inventory and the newest job (port scans
// first) that holds the host, by MAC when one is given, else by address; `network` (empty: any)
// narrows both, and without it the current network's devices come first. Empty texts for what is
// not found.
struct ScannedDevice {
  std::string deviceId;
  std::string jobId;
};
ScannedDevice LookupScannedDevice(Store& store, std::string_view ip, std::string_view mac, std::string_view network,
                                  std::string_view currentNetwork);

// The onboarding record; a missing one is the zero record.
base::Result<Onboarding> ReadOnboarding(Store& store);
// True while the first-scan choice is pending: the record is unreadable, or "pending",
// "running" or "interrupted".
bool AwaitingFirstScan(Store& store);
// Follows a first-run job in the onboarding record inside the save's transaction.
base::Status TrackFirstScan(Conn& tx, const ScanJob& job);

}  // namespace core
