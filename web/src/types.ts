// The records the dashboard and the service hand to the UI, as far as the UI reads them.

export interface Session {
  app: string;
  version: string;
  build: number;
  authenticated: boolean;
  needsSetup: boolean;
  local: boolean;
  csrf: string;
  preview: boolean;
}

export interface RuntimeState {
  running: boolean;
  stoppedByUser: boolean;
  detail?: string;
  busy: boolean;
  state: 'starting' | 'ready' | 'incompatible' | 'stopped' | 'unresponsive' | 'unavailable';
  // Events held in memory that the last stop from this dashboard took with the service.
  lostAtStop?: number;
}

export interface Endpoint {
  transport: string;
  port: number;
}

export interface Routing {
  schemaVersion?: number;
  group?: string;
  mode?: string;
  fallback?: boolean;
  [key: string]: unknown;
}

export interface Limits {
  memoryMiB?: number;
  callTimeoutMs?: number;
  maxSessions?: number;
  sessionSeconds?: number;
  inputKiB?: number;
  outputKiB?: number;
  maxEvents?: number;
}

export interface Module {
  autoDisabledReason?: string;
  routing?: Routing;
  id: string;
  name: string;
  version: string;
  category: string;
  description: string;
  engineRef?: string;
  limits: Limits;
  engine: string;
  endpoints: Endpoint[];
  enabled: boolean;
  excluded: boolean;
  pinned: boolean;
  secretCapture?: string;
  status: string;
  detail: string;
  depth: string;
  publisher: string;
  files?: Record<string, string>;
  httpRules?: string;
  persona: Record<string, string>;
  [key: string]: unknown;
}

export interface Channel {
  id: string;
  kind: string;
  name: string;
  enabled: boolean;
  url?: string;
  token?: string;
  userKey?: string;
  device?: string;
  chatId?: string;
  host?: string;
  port?: number;
  username?: string;
  password?: string;
  from?: string;
  to?: string;
  // What to change in a value the service keeps only because an earlier release stored it.
  detail?: string;
}

export interface SharingFields {
  context: boolean;
  sourceIp: boolean;
  fullMac: boolean;
  deviceName: boolean;
  destinationIp: boolean;
  summary: boolean;
  evidence: boolean;
  rawEvidence: boolean;
  secretValues: boolean;
}

export interface SharingPreferences {
  enabled: boolean;
  profile: string;
  fields: SharingFields;
}

export interface DiscoveryPreferences {
  enabled: boolean;
  intervalMinutes: number;
  services: boolean;
  serviceHours: number;
}

export interface Config {
  sharing?: SharingPreferences;
  discovery?: DiscoveryPreferences;
  alertThreshold: string;
  schemaVersion: number;
  revision: number;
  onboarded: boolean;
  bindInterface: string;
  remoteManagement: { port?: number; enabled: boolean; allowedSources: string[] };
  bindAddress: string;
  allowedNetworks: string[];
  networkFingerprint: string;
  monitoringPaused: boolean;
  allowUnfamiliarNetworks?: boolean;
  updateMode: string;
  repository: string;
  retentionDays: number;
  rawEvidence: boolean;
  secretCapture?: string;
  moduleBudgetMB: number;
  evidenceBudgetMB: number;
  modules: Module[];
  notifications: Channel[];
}

export interface Network {
  name: string;
  address: string;
  cidr: string;
  fingerprint: string;
  gateway?: string;
  gatewayMac?: string;
  verified: boolean;
}

export interface NetworkGuard {
  state: string;
  title: string;
  detail: string;
  allowed: boolean;
  current?: Network;
}

export interface WorkerCoverage {
  error?: boolean;
  limited?: boolean;
  activeWorkers?: number;
  workerLimit?: number;
  rejected?: number;
  resourceStops?: number;
  lastRejection?: number;
}

export interface Stats {
  incidents: number;
  open: number;
  events: number;
  devices: number;
  storageBytes: number;
}

// Events the database could not take: the fault in force, those held in memory until it can,
// and those lost (refused, or beyond the room to hold them).
export interface EventStorage {
  error: string;
  held: number;
  lost: number;
  // The error is another program holding the database's log, not a refused write.
  logHeld: boolean;
  // The error is another program holding the database's write lock; absent when it is not.
  locked?: boolean;
}

export interface Status {
  version: string;
  build: number;
  apiVersion: number;
  instanceId: string;
  started: string;
  dropped: number;
  eventStorage?: EventStorage;
  workerCoverage: WorkerCoverage;
  stats: Stats;
  config: Config;
  networks: Network[];
  networkGuard: NetworkGuard;
  accountExists: boolean;
  accountName: string;
  alertPolicy: { version: number; rules: { id: string; severity: string; label: string }[] };
}

export interface Assessment {
  port: number;
  version: number;
  id: string;
  level: string;
  title: string;
  reason: string;
  action: string;
  basis: string;
  service: string;
}

export interface Recommendation {
  level: string;
  title: string;
  steps: string[];
  context: string;
}

export interface ExposedService {
  port: number;
  service: string;
  confirmed: boolean;
  risk?: Assessment;
  new: boolean;
  reopened: boolean;
  observations: number;
  firstSeen: string;
  lastSeen: string;
}

export interface Incident {
  targets?: { moduleId: string; port: number }[];
  detection?: string;
  risk?: Assessment;
  exposedPorts?: number[];
  exposedServices?: ExposedService[];
  recommendation: Recommendation;
  origin?: string;
  networkId?: string;
  id: string;
  sourceIp: string;
  sourceMac: string;
  deviceName: string;
  moduleId: string;
  summary: string;
  severity: string;
  status: string;
  firstSeen: string;
  lastSeen: string;
  count: number;
  notes: string;
  mutedUntil: string;
  synthetic: boolean;
}

export interface SecretReference {
  kind: string;
  id: string;
}

export interface EventRecord {
  exposure?: { port: number; service: string; confirmed: boolean; risk: Assessment | null; change?: string };
  recommendation: Recommendation;
  origin?: string;
  deviceName?: string;
  detection?: string;
  policyVersion?: number;
  id: string;
  at: string;
  sessionId: string;
  incidentId: string;
  sourceIp: string;
  sourceMac?: string;
  destination: string;
  moduleId: string;
  kind: string;
  summary: string;
  evidence: string;
  severity: string;
  synthetic: boolean;
  secrets?: SecretReference[];
  secretsRetained?: boolean;
}

export interface Device {
  macAssignment?: string;
  id: string;
  ip: string;
  mac: string;
  name: string;
  vendor: string;
  label: string;
  confidence: string;
  firstSeen: string;
  lastSeen: string;
  addresses: string[];
}

export interface CatalogEntry {
  id: string;
  name: string;
  version: string;
  target: string;
  description: string;
  revoked: boolean;
}

export interface UpdateRecord {
  id: string;
  at: string;
  moduleId: string;
  version: string;
  status: string;
  message: string;
}

export interface ModuleUpdates {
  catalog: { schemaVersion: number; modules: CatalogEntry[] };
  lastCheck: string;
  error: string;
  // What the last failed check came to, at most one of three: it never reached the repository
  // (name not found, no connection or TLS); the repository stopped answering in time; its
  // certificate failed verification.
  unreachable: boolean;
  stalled: boolean;
  unverified: boolean;
  configured: boolean;
  repository: string;
  history: UpdateRecord[];
}

export interface Delivery {
  test?: boolean;
  severity?: string;
  id: string;
  at: string;
  incidentId: string;
  channel: string;
  state: string;
  attempts: number;
  error: string;
  next: string;
}

export interface DesktopState {
  platform: string;
  state: string;
  detail: string;
  clickSupported: boolean;
  canAuthorize: boolean;
}

export interface AppUpdateState {
  version: string;
  build: number;
  platform: string;
  phase: string;
  checkedAt: string;
  error?: string;
  available?: { version: string; build: number; notes: string[]; size: number };
  downloaded: number;
  total: number;
  result?: string;
  repository: string;
  supported: boolean;
}

export interface AccessInfo {
  mode: string;
  localUrl: string;
  remoteUrl?: string;
  detail?: string;
}

export interface CertificateInfo {
  fingerprint: string;
  expires: string;
  names: string[];
  platform: string;
  canOpen: boolean;
}

export interface PortSetup {
  native: { available: boolean; state: string; detail?: string };
  commands: string;
  ports: string[];
  notice: string;
}

export interface StartupState {
  approvalRequired?: boolean;
  supported: boolean;
  enabled: boolean;
  detail: string;
}

export interface OnboardingStatus {
  state: string;
  viewed: boolean;
  scanId: string;
  target: string;
  subnet: string;
  allowed: boolean;
  reason: string;
  backgroundDiscovery: boolean;
  commonPorts: number;
  // The first-run scan's detail once its job has been saved.
  job?: ScanDetail;
}

export interface ScanRequest {
  scope?: string;
  includeLocalDecoys?: boolean;
  targets?: string[];
  target: string;
  mode: string;
  portSet: string;
  ports: string;
  banners: boolean;
  timeoutMs: number;
}

export interface ScanJob {
  networkId?: string;
  origin?: string;
  id: string;
  request: ScanRequest;
  state: string;
  phase: string;
  started: string;
  finished?: string;
  source: string;
  interface: string;
  total: number;
  completed: number;
  targets: number;
  skippedHosts: number;
  reachable: number;
  openPorts: number;
  excluded: number;
  errors: number;
  message?: string;
}

export interface ProbeResult {
  risk?: Assessment;
  localDecoy?: boolean;
  ip: string;
  port: number;
  state: string;
  method?: string;
  service?: string;
  confirmed?: boolean;
  banner?: string;
  latencyMs?: number;
  note?: string;
}

export interface ScanHost {
  macAssignment?: string;
  seenAt: string;
  ip: string;
  mac?: string;
  name?: string;
  vendor?: string;
  reachable: boolean;
  ports: ProbeResult[];
}

export interface ScanDetail {
  job: ScanJob;
  hosts: ScanHost[];
}

export interface PortPreset {
  id: string;
  label: string;
  count: number;
  description: string;
}

export interface ExploreOverview {
  jobs: ScanJob[];
  allowed: boolean;
  reason: string;
  source: string;
  interface: string;
  subnet: string;
  recommendedTarget: string;
  preferences: DiscoveryPreferences;
  networkId: string;
  automaticAllowed: boolean;
  commonPorts: number[];
  portPresets: PortPreset[];
  limits: { hosts: number; probes: number; ports: number; probesPerSecond: number };
}

export interface InventoryService extends ProbeResult {
  firstSeen: string;
  lastSeen: string;
  lastChecked: string;
}

export interface InventoryAddress {
  ip: string;
  firstSeen: string;
  lastSeen: string;
  lastResponse?: string;
  reassigned?: boolean;
}

export interface DeviceAlertSummary {
  decoy: number;
  discovery: number;
  unresolved: number;
  severity?: string;
  lastSeen?: string;
}

export interface InventoryDevice {
  macAssignment?: string;
  risk?: Assessment;
  os?: { family?: string; name: string; confidence: string };
  alerts?: DeviceAlertSummary;
  id: string;
  networkId: string;
  ip: string;
  mac?: string;
  name?: string;
  vendor?: string;
  label?: string;
  addressReassigned?: boolean;
  firstSeen: string;
  lastSeen?: string;
  lastObserved: string;
  sources: string[];
  addresses: InventoryAddress[];
  services?: InventoryService[];
  recentChanges: number;
  serviceCount: number;
  openPortCount: number;
}

export interface InventoryChange {
  id: string;
  deviceId: string;
  ip: string;
  at: string;
  kind: string;
  summary: string;
  port?: number;
}

export interface InventoryList {
  devices: InventoryDevice[];
  exposureCount: number;
  networkId: string;
  deviceLimit: number;
  serviceLimit: number;
}

export interface InventoryDetail {
  device: InventoryDevice;
  services: InventoryService[];
  changes: InventoryChange[];
}

export interface DeviceAlert {
  id: string;
  sourceIp: string;
  moduleId: string;
  summary: string;
  severity: string;
  status: string;
  origin: string;
  lastSeen: string;
  count: number;
  match: string;
}

export interface DeviceAlertPage {
  items: DeviceAlert[];
  total: number;
  offset: number;
  hasMore: boolean;
}

export interface ExposureGroup {
  risk?: Assessment;
  riskCounts: Record<string, number>;
  port: number;
  transport: string;
  service: string;
  devices: number;
  identified: number;
  localDecoys: number;
  older: number;
  lastSeen: string;
  identities: { name: string; count: number; confirmed: boolean }[];
}

export interface ExposureSummary {
  riskCounts: Record<string, number>;
  networkId: string;
  groups: ExposureGroup[];
  endpoints: number;
  devices: number;
  identified: number;
  localDecoys: number;
  older: number;
}

export interface ExposureDetail {
  port: number;
  transport: string;
  total: number;
  offset: number;
  limit: number;
  endpoints: { device: InventoryDevice; service: InventoryService }[];
}

export interface ExternalScans {
  preferences: { enabled: boolean; daily: boolean; authorized: boolean; ports: number[] };
  target: string;
  status: string;
  message: string;
  lastScan: number;
  nextScan: number;
  openPorts: number;
  defaultPorts: number[];
  networkReady: boolean;
}

export interface SharingStatus {
  endpoint: string;
  pending: number;
  queuedBytes: number;
  recent: { id: string; created: string; state: string; attempts: number; message?: string }[];
}

export interface LogPreview {
  text: string;
  count: number;
  bytes: number;
  truncated: boolean;
  id: string;
  expiresAt: string;
}
