#!/usr/bin/env python3
"""serve.py <engine> <transport> <port>: serves one built engine on 127.0.0.1:<port> through
vs-engine-harness and the real engine worker, with the catalog profile of the decoy that runs that
engine (persona, files, commands, endpoints, passive data, simulation). Transport tcp, tls (with a
certificate made here) or udp. Events go to standard output as the harness prints them; it runs
until it is terminated."""
import json
import os
import subprocess
import sys
import tempfile

import yaml

engine, transport, port = sys.argv[1:4]
source = os.environ["VS_SOURCE_DIR"]
with open(os.path.join(source, "internal/core/config/data/modules.yaml"), encoding="utf-8") as f:
    catalog = yaml.safe_load(f)
decoy = next(m for m in catalog if (m.get("engineRef") or m["id"]) == engine)
profile = {key: decoy[key] for key in ("persona", "files", "commands", "endpoints", "passiveData",
                                       "simulationVersion") if key in decoy}
work = tempfile.mkdtemp(prefix="vs-serve-")
profile_path = os.path.join(work, "profile.json")
with open(profile_path, "w", encoding="utf-8") as f:
    json.dump(profile, f)

args = [os.environ["VS_HARNESS"], "-engine", os.path.join(os.environ["VS_ENGINE_DIR"], engine + ".wasm"),
        "-listen", "127.0.0.1:" + port, "-profile", profile_path]
if transport == "udp":
    args.append("-udp")
elif transport == "tls":
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=" + decoy["persona"].get("hostname", engine), "-days", "2",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    args += ["-transport", "tls", "-cert", cert, "-key", key]
os.execv(args[0], args)
