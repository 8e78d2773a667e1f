// Checks that the web toolchain runs on every Node.js version the web UI declares (package.json's
// engines): each package of package-lock.json must accept all of them, and they must take in
// Debian 12's own Node.js, which scripts/install-deps.sh installs where a machine has none, and the
// Node.js running this check; the install script refuses a Node.js below their lowest.
// Run in a folder holding package.json, package-lock.json and the installed packages, with
// VS_SOURCE_DIR naming the source tree: node test/node-versions.mjs
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import semver from 'semver';

const debian12Node = '18.20.4';

const installScript = readFileSync(join(process.env.VS_SOURCE_DIR ?? '..', 'scripts', 'install-deps.sh'), 'utf8');
const manifest = JSON.parse(readFileSync('package.json', 'utf8'));
const lock = JSON.parse(readFileSync('package-lock.json', 'utf8'));
const supported = manifest.engines?.node;
const faults = [];

if (typeof supported !== 'string' || semver.validRange(supported) === null) {
  faults.push('package.json declares no valid engines.node');
} else {
  for (const [name, version] of [["Debian 12's Node.js", debian12Node], ['this Node.js', process.version]]) {
    if (!semver.satisfies(version, supported)) {
      faults.push(`package.json's engines.node "${supported}" leaves out ${name} ${version}`);
    }
  }
  const lowest = semver.minVersion(supported)?.version;
  const refusedBelow = /^node_minimum=(\S+)$/m.exec(installScript)?.[1];
  if (refusedBelow !== lowest) {
    faults.push(`scripts/install-deps.sh refuses a Node.js below ${refusedBelow}, not below ${lowest}, the lowest of "${supported}"`);
  }
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    const range = entry.engines?.node;
    if (path === '' || typeof range !== 'string') continue;
    if (!semver.subset(supported, range)) {
      const name = path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length);
      faults.push(`${name}@${entry.version} declares Node.js "${range}", not all of "${supported}"`);
    }
  }
}

if (faults.length > 0) {
  for (const fault of faults) console.error(fault);
  process.exit(1);
}
console.log(`every locked package supports Node.js "${supported}"`);
