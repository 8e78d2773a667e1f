#!/usr/bin/python3
"""Signs a release manifest body with a release key, for publishing a release.

    scripts/sign-release-manifest.py --key KEY.pem BODY.json > manifest.json
    scripts/sign-release-manifest.py --key KEY.pem --trust

KEY.pem is an Ed25519 private key in PKCS#8 PEM form (`openssl genpkey -algorithm ed25519`); it
stays with the publisher and never enters the source tree. BODY.json is the manifest body
(schemaVersion, sequence, publishedAt, expiresAt, release). The body is embedded in the envelope
exactly as written in the file; the signature covers its compacted text, that is the body with the
white space outside strings removed and nothing else changed, so the envelope may be re-indented
later without breaking it. The key id is the first 16 bytes of the SHA-256 of the raw public key,
in hexadecimal.

--trust prints the trust root of the key, {"keyId": ..., "publicKey": <Base64>}, the form the
programs carry built in (and tests hand to the update code for keys of their own).
"""
import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile


def compact(text):
    out = []
    in_string = False
    i = 0
    while i < len(text):
        c = text[i]
        if in_string:
            out.append(c)
            if c == "\\" and i + 1 < len(text):
                i += 1
                out.append(text[i])
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            out.append(c)
        elif c not in " \t\n\r":
            out.append(c)
        i += 1
    return "".join(out)


def openssl(args, data=None):
    run = subprocess.run(["openssl"] + args, input=data, capture_output=True, timeout=30, check=False)
    if run.returncode != 0:
        sys.exit("openssl " + args[0] + ": " + run.stderr.decode(errors="replace").strip())
    return run.stdout


def public_key(key):
    der = openssl(["pkey", "-in", key, "-pubout", "-outform", "DER"])
    if len(der) != 44:
        sys.exit("the key is not an Ed25519 key")
    return der[-32:]


def main():
    p = argparse.ArgumentParser(description="Sign a release manifest body.")
    p.add_argument("--key", required=True, help="Ed25519 private key, PKCS#8 PEM")
    p.add_argument("--trust", action="store_true", help="print the trust root of the key and exit")
    p.add_argument("body", nargs="?", help="manifest body (JSON object)")
    a = p.parse_args()

    pub = public_key(a.key)
    key_id = hashlib.sha256(pub).hexdigest()[:32]
    if a.trust:
        print(json.dumps({"keyId": key_id, "publicKey": base64.b64encode(pub).decode()}))
        return 0
    if not a.body:
        p.error("a manifest body is required")

    with open(a.body, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
        if not isinstance(json.loads(text), dict):
            sys.exit("the manifest body must be a JSON object")
    except (UnicodeDecodeError, ValueError) as e:
        sys.exit("the manifest body is not JSON: %s" % e)
    text = text.strip(" \t\r\n")

    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(compact(text).encode("utf-8"))
        signed = f.name
    try:
        signature = openssl(["pkeyutl", "-sign", "-rawin", "-inkey", a.key, "-in", signed])
    finally:
        os.unlink(signed)

    sys.stdout.write('{\n  "signed": %s,\n  "keyId": "%s",\n  "signature": "%s"\n}\n'
                     % (text, key_id, base64.b64encode(signature).decode()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
