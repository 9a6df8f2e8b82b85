#!/usr/bin/env python3
"""Publishes a folder as the local content host's game.

    scripts/publish-game.py FOLDER [--content DIR] [--build DIR] [--client-version V]
                            [--without-client]

Every regular file below FOLDER is copied to DIR/files/ and listed in DIR/manifest.json
(its path, size, SHA-256 and address on the content host); the manifest is signed with
the local deployment's manifest key and its signature written beside it as
manifest.json.sig. DIR defaults to the local deployment's content folder in the build
tree (build/local-deployment/content), which scripts/run.sh serves as the content host.

FOLDER must hold the game client, Quenmoor.exe, at its top: Play starts it from there.
A folder without it is refused unless --without-client is given.
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# What Play starts from the top of the install folder.
CLIENT = "Quenmoor.exe"


def fail(text):
    print(f"publish-game: {text}", file=sys.stderr)
    sys.exit(1)


def content_host(build):
    env = build / "world" / "world.env"
    try:
        for line in env.read_text().splitlines():
            if line.startswith("CONTENT_HOST="):
                return line.split("=", 1)[1].strip()
    except OSError:
        pass
    fail(f"{env} is missing: build the launcher first (scripts/run.sh or scripts/build.sh)")


def game_files(folder):
    """Relative paths of the regular files below the folder, links not followed."""
    found = []
    for top, dirs, files in os.walk(folder, followlinks=False):
        dirs.sort()
        for name in sorted(files):
            path = Path(top) / name
            if path.is_symlink() or not path.is_file():
                print(f"publish-game: skipping {path} (not a regular file)", file=sys.stderr)
                continue
            found.append(path.relative_to(folder))
    return found


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_replacing(path, data):
    fd, temp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(temp, 0o644)
    os.replace(temp, path)


def main():
    parser = argparse.ArgumentParser(description="Publishes a folder as the local content host's game.")
    parser.add_argument("folder", type=Path)
    parser.add_argument("--build", type=Path, default=ROOT / "build", help="the build tree (keys, host names)")
    parser.add_argument("--content", type=Path, help="the content folder (default: BUILD/local-deployment/content)")
    parser.add_argument("--client-version", default="1.0.0")
    parser.add_argument("--without-client", action="store_true",
                        help=f"publish a folder that holds no {CLIENT} (Play then cannot start the game)")
    args = parser.parse_args()

    folder = args.folder.resolve()
    if not folder.is_dir():
        fail(f"{args.folder} is not a folder")
    build = args.build.resolve()
    content = (args.content or build / "local-deployment" / "content").resolve()
    key = build / "deploy" / "manifest.key"
    if not key.is_file():
        fail(f"{key} is missing: build the launcher first (scripts/run.sh or scripts/build.sh)")
    if content == folder or folder in content.parents:
        fail("the content folder must not lie inside the published folder")
    host = content_host(build)

    paths = game_files(folder)
    if Path(CLIENT) not in paths:
        if not args.without_client:
            fail(f"{folder} holds no {CLIENT}, the game client Play starts; add it, "
                 "or give --without-client to publish the folder anyway")
        print(f"publish-game: {folder} holds no {CLIENT}; Play will not find the game client",
              file=sys.stderr)
    files_dir = content / "files"
    staging = content / ".files.new"
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir(parents=True)
    entries = []
    for rel in paths:
        target = staging / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(folder / rel, target)
        os.chmod(target, 0o644)
        url_path = "/".join(urllib.parse.quote(part) for part in rel.parts)
        entries.append(
            {
                "path": "/".join(rel.parts),
                "sha256": sha256_of(target),
                "download_url": f"https://{host}/files/{url_path}",
                "size_bytes": target.stat().st_size,
            }
        )
    shutil.rmtree(files_dir, ignore_errors=True)
    staging.rename(files_dir)

    # The serial only grows, so a launcher that installed an earlier publication takes
    # this one; the expiry is far enough away for a local deployment kept for years.
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=5 * 365)
    manifest = {
        "client_version": args.client_version,
        "manifest_version": int(time.time()),
        "expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "files": entries,
    }
    document = (json.dumps(manifest, indent=1) + "\n").encode()
    with tempfile.TemporaryDirectory() as scratch:
        doc = Path(scratch) / "manifest.json"
        sig = Path(scratch) / "manifest.json.minisig"
        doc.write_bytes(document)
        signed = subprocess.run(
            ["minisign", "-S", "-s", str(key), "-m", str(doc), "-x", str(sig),
             "-t", f"manifest {manifest['manifest_version']}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if signed.returncode != 0:
            fail(f"minisign could not sign the manifest: {signed.stderr.strip()}")
        signature = base64.b64encode(sig.read_bytes())
    write_replacing(content / "manifest.json", document)
    write_replacing(content / "manifest.json.sig", signature)
    print(f"published {len(entries)} files of {folder} as the game of https://{host}/manifest.json")


if __name__ == "__main__":
    main()
