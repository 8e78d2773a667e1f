"""Writes a ZIP archive for the release tests from a JSON list of entries on standard input:
[{"name": ..., "data": <Base64>, "kind": "file" | "dir" | "symlink", "mode": <octal permissions>}]
A symbolic link's data is its target. Names are written as given, duplicates and all.

    make_zip.py OUT.zip < entries.json
"""
import base64
import json
import sys
import warnings
import zipfile

KINDS = {"file": 0o100000, "dir": 0o040000, "symlink": 0o120000}


def main():
    entries = json.load(sys.stdin)
    warnings.simplefilter("ignore")  # duplicate names are wanted here
    with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"], date_time=(2026, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = (KINDS[e.get("kind", "file")] | e.get("mode", 0o644)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, base64.b64decode(e.get("data", "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
