#!/usr/bin/python3
"""Makes the trust root of the module repository that the service carries.

The four role keys (root, targets, snapshot, timestamp: Ed25519, one each) live in a key folder
outside the source tree; missing keys are made there (mode 0600). The root metadata, version 1,
signed by the root key, is written to the output file, by default the one the build embeds:

    scripts/module-repo-root.py --keys ~/vellastone-module-keys --expires 2036-01-01T00:00:00Z

Private keys are never written into the source tree. Needs Debian's python3-securesystemslib.
"""
import argparse
import hashlib
import json
import os
import sys

from securesystemslib import formats, keys

ROLES = ("root", "targets", "snapshot", "timestamp")
DEFAULT_OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "internal", "core", "updater",
                           "data", "root.json")


def load_or_make(folder, role):
    path = os.path.join(folder, role + ".key.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    key = keys.generate_ed25519_key()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(key, f)
    return key


def public_form(key):
    return {"keytype": key["keytype"], "scheme": key["scheme"], "keyval": {"public": key["keyval"]["public"]}}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--keys", required=True, help="folder of the private role keys (outside the source tree)")
    p.add_argument("--expires", required=True, help="expiry of the root, RFC 3339 in UTC")
    p.add_argument("--out", default=DEFAULT_OUT)
    a = p.parse_args()
    source = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    folder = os.path.realpath(a.keys)
    if folder == source or folder.startswith(source + os.sep):
        sys.exit("module-repo-root: the key folder must lie outside the source tree")
    os.makedirs(folder, mode=0o700, exist_ok=True)

    role_keys = {role: load_or_make(folder, role) for role in ROLES}
    listed, roles = {}, {}
    for role, key in role_keys.items():
        pub = public_form(key)
        keyid = hashlib.sha256(formats.encode_canonical(pub).encode("utf-8")).hexdigest()
        listed[keyid] = pub
        roles[role] = {"keyids": [keyid], "threshold": 1}
    signed = {
        "_type": "root",
        "spec_version": "1.0.31",
        "version": 1,
        "expires": a.expires,
        "consistent_snapshot": False,
        "keys": listed,
        "roles": roles,
    }
    root_key = dict(role_keys["root"])
    root_key["keyid"] = roles["root"]["keyids"][0]
    signature = keys.create_signature(root_key, formats.encode_canonical(signed).encode("utf-8"))
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump({"signed": signed, "signatures": [signature]}, f, indent=2, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
