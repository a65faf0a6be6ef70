#!/usr/bin/env python3
"""Recall and speed benchmark: lumiret-scan against PhotoRec on three test cards.

Run through bench/recall/run-recall, which installs the tools first. Standard
library only. Everything is written under --work; nothing in the source tree.
"""

import argparse
import fnmatch
import hashlib
import os
import random
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024
SECTOR = 512


def sh(argv, **kw):
    """Runs a program, failing loudly with its output when it fails."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if r.returncode != 0:
        sys.stderr.write("command failed (%d): %s\n%s\n" % (r.returncode, " ".join(argv),
                                                          r.stdout.decode(errors="replace")[-2000:]))
        raise SystemExit(1)
    return r.stdout


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------------------
# Test media

FF = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-fflags", "+bitexact"]
FF_OUT = ["-map_metadata", "-1", "-flags", "+bitexact"]


def ff_video(seed, seconds=2, size="320x240"):
    # A test pattern whose content depends on the seed (noise strength and
    # colour), plus a tone, so every round's file differs.
    return ["-f", "lavfi", "-i",
            "testsrc2=size=%s:rate=25:duration=%d,noise=alls=%d:allf=t+u:all_seed=%d,hue=h=%d"
            % (size, seconds, 10 + seed % 40, seed, (seed * 37) % 360),
            "-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=48000:duration=%d"
            % (220 + 20 * seed, seconds)]


def ff_audio(seed, seconds=3, rate=44100):
    return ["-f", "lavfi", "-i",
            "sine=frequency=%d:sample_rate=%d:duration=%d,volume=0.%d"
            % (300 + 30 * seed, rate, seconds, 3 + seed % 6)]


def im_picture(seed, w, h):
    return ["convert", "-seed", str(seed), "-size", "%dx%d" % (w, h), "plasma:fractal",
            "-strip", "+set", "date:create", "+set", "date:modify"]


def make_one(kind, seed, out):
    """Writes one generated file of the given kind; returns its path."""
    w, h = 320 + 16 * (seed % 20), 240 + 8 * (seed % 15)
    if kind in ("jpg", "png", "gif", "tif", "psd", "dpx"):
        extra = {"jpg": ["-quality", "90"], "png": ["-depth", "8", "-define", "png:exclude-chunks=date,time"],
                 "gif": ["-colors", "128"], "tif": ["-depth", "8", "-compress", "none"],
                 "psd": ["-depth", "8"], "dpx": ["-depth", "10"]}[kind]
        sh(im_picture(seed, w, h) + extra + [out])
    elif kind == "ico":
        sh(im_picture(seed, 64, 64) + ["-define", "icon:auto-resize=64,32,16", out])
    elif kind == "mov":
        sh(FF + ff_video(seed) + ["-c:v", "mjpeg", "-q:v", "5", "-c:a", "pcm_s16le"] + FF_OUT
           + ["-f", "mov", out])
    elif kind == "mp4":
        sh(FF + ff_video(seed) + ["-c:v", "libx264", "-preset", "veryfast", "-threads", "1",
                                  "-c:a", "aac"] + FF_OUT + ["-f", "mp4", out])
    elif kind == "mpg":
        sh(FF + ff_video(seed) + ["-c:v", "mpeg2video", "-b:v", "2M", "-c:a", "mp2"] + FF_OUT
           + ["-f", "vob", out])
    elif kind == "mts":
        sh(FF + ff_video(seed) + ["-c:v", "libx264", "-preset", "veryfast", "-threads", "1",
                                  "-c:a", "ac3"] + FF_OUT + ["-f", "mpegts", out])
    elif kind == "m2ts":
        sh(FF + ff_video(seed) + ["-c:v", "libx264", "-preset", "veryfast", "-threads", "1",
                                  "-c:a", "ac3"] + FF_OUT
           + ["-f", "mpegts", "-mpegts_m2ts_mode", "1", out])
    elif kind == "avi":
        sh(FF + ff_video(seed) + ["-c:v", "mjpeg", "-q:v", "5", "-c:a", "pcm_s16le"] + FF_OUT
           + ["-f", "avi", out])
    elif kind == "dv":
        sh(FF + ff_video(seed, seconds=1, size="720x576") + ["-c:v", "dvvideo", "-pix_fmt", "yuv420p",
                                                           "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2"]
           + FF_OUT + ["-f", "dv", out])
    elif kind == "mxf":
        sh(FF + ff_video(seed, size="720x576") + ["-c:v", "mpeg2video", "-b:v", "4M",
                                                  "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le",
                                                  "-ar", "48000"] + FF_OUT + ["-f", "mxf", out])
    elif kind == "mp3":
        sh(FF + ff_audio(seed) + ["-c:a", "libmp3lame", "-b:a", "128k"] + FF_OUT
           + ["-f", "mp3", out])
    elif kind == "wav":
        sh(FF + ff_audio(seed) + ["-c:a", "pcm_s16le"] + FF_OUT + ["-f", "wav", out])
    elif kind == "aif":
        sh(FF + ff_audio(seed) + ["-c:a", "pcm_s16be"] + FF_OUT + ["-f", "aiff", out])
    elif kind == "au":
        sh(FF + ff_audio(seed) + ["-c:a", "pcm_s16be"] + FF_OUT + ["-f", "au", out])
    elif kind == "ogg":
        sh(FF + ff_audio(seed) + ["-c:a", "libvorbis", "-q:a", "3"] + FF_OUT + ["-f", "ogg", out])
    else:
        raise ValueError(kind)
    return out


# Every format a module reads that ffmpeg or ImageMagick can write. The
# camera raw formats (CRW, MRW, RAF, X3F, ARRI) have no free writer; they
# come only from the pinned Debian samples, when those hold any.
KINDS = ["jpg", "png", "gif", "tif", "psd", "ico", "dpx", "mov", "mp4", "mpg", "mts", "m2ts",
         "avi", "dv", "mxf", "mp3", "wav", "aif", "au", "ogg"]


def debian_samples(work, list_path):
    """Fetches the pinned Debian packages and returns the sample files' paths."""
    out = []
    if not os.path.exists(list_path):
        return out
    debs = os.path.join(work, "debs")
    os.makedirs(debs, exist_ok=True)
    for line in open(list_path):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        pkg, version, digest, pattern = line.split()[:4]
        deb = os.path.join(debs, "%s.deb" % pkg)
        if not os.path.exists(deb):
            dl = os.path.join(debs, pkg + ".download")
            shutil.rmtree(dl, ignore_errors=True)
            os.makedirs(dl)
            sh(["apt-get", "download", "%s=%s" % (pkg, version)], cwd=dl)
            got = [f for f in os.listdir(dl) if f.endswith(".deb")]
            if len(got) != 1:
                sys.stderr.write("apt-get download gave no single file for %s\n" % pkg)
                raise SystemExit(1)
            os.rename(os.path.join(dl, got[0]), deb)
            os.rmdir(dl)
        if sha256_file(deb) != digest:
            sys.stderr.write("%s: SHA-256 does not match the pinned list; refusing it\n" % deb)
            raise SystemExit(1)
        tree = os.path.join(debs, pkg)
        if not os.path.isdir(tree):
            sh(["dpkg-deb", "-x", deb, tree])
        for root, _, files in os.walk(tree):
            for name in sorted(files):
                p = os.path.join(root, name)
                rel = os.path.relpath(p, tree)
                if (fnmatch.fnmatch(rel, pattern) and not os.path.islink(p) and os.path.isfile(p)
                        and os.path.getsize(p) > SECTOR):
                    out.append(p)
    return sorted(out)


def make_media(work, card_mib, samples):
    """Generates rounds of media (one file per kind, a new seed per round)
    until they fill about 45% of a card, after the Debian samples."""
    media = os.path.join(work, "media")
    os.makedirs(media, exist_ok=True)
    files = []
    total = 0
    seen = set()
    for i, s in enumerate(samples):
        d = sha256_file(s)
        if d in seen:
            continue
        seen.add(d)
        dst = os.path.join(media, "deb%03d_%s" % (i, os.path.basename(s)))
        shutil.copyfile(s, dst)
        files.append(dst)
        total += os.path.getsize(dst)
    budget = card_mib * MIB * 45 // 100
    seed = 1
    while total < budget:
        for kind in KINDS:
            p = os.path.join(media, "gen%03d.%s" % (seed, kind))
            if not os.path.exists(p):
                make_one(kind, seed, p)
            d = sha256_file(p)
            if d in seen:
                os.unlink(p)
                continue
            seen.add(d)
            files.append(p)
            total += os.path.getsize(p)
            if total >= budget:
                break
        seed += 1
    return files


# ---------------------------------------------------------------------------
# Cards

def mtools_env():
    env = dict(os.environ)
    env["MTOOLS_SKIP_CHECK"] = "1"
    return env


def fat_fill(img, card_mib, files, label):
    """Formats a FAT32 image and copies the files into a few camera-like folders.
    Returns the card path of each file."""
    if os.path.exists(img):
        os.unlink(img)
    sh(["mkfs.vfat", "-F", "32", "-n", label, "-C", img, str(card_mib * 1024)])
    env = mtools_env()
    folders = ["::/DCIM", "::/DCIM/100CAMRA", "::/DCIM/101CAMRA", "::/MUSIC", "::/VIDEO"]
    sh(["mmd", "-i", img] + folders, env=env)
    where = {}
    for i, f in enumerate(files):
        folder = folders[1 + i % (len(folders) - 1)]
        dst = "%s/F%05d%s" % (folder, i, os.path.splitext(f)[1][:4].upper())
        sh(["mcopy", "-i", img, f, dst], env=env)
        where[f] = dst
    return where


def make_fat_deleted(work, card_mib, files, rng):
    img = os.path.join(work, "fat-deleted.img")
    where = fat_fill(img, card_mib, files, "LUMIRETDEL")
    env = mtools_env()
    doomed = [f for i, f in enumerate(files) if i % 3 == 1]
    freed = sum(os.path.getsize(f) for f in doomed)
    for f in doomed:
        sh(["mdel", "-i", img, where[f]], env=env)
    # Write a new file over part of the freed space. A camera allocates from
    # the start of the FAT; mtools would go on after the last cluster it
    # handed out (the FSInfo "next free" hint), so forget that hint first:
    # the new file then takes the first free clusters, those of the earliest
    # deleted files.
    with open(img, "r+b") as f:
        boot = f.read(SECTOR)
        fsinfo = int.from_bytes(boot[48:50], "little")
        f.seek(fsinfo * SECTOR + 492)
        f.write(b"\xff\xff\xff\xff")
    filler = os.path.join(work, "filler.bin")
    with open(filler, "wb") as out:
        out.write(rng.randbytes(max(SECTOR, freed // 4)))
    sh(["mcopy", "-i", img, filler, "::/DCIM/100CAMRA/NEWSHOT.BIN"], env=env)
    os.unlink(filler)
    return img


def make_fat_reformatted(work, card_mib, files):
    img = os.path.join(work, "fat-reformatted.img")
    fat_fill(img, card_mib, files, "LUMIRETREF")
    # Format again in place: a new empty FAT and root, the data area kept.
    sh(["mkfs.vfat", "-F", "32", "-n", "LUMIRETNEW", img])
    return img


def make_raw(work, card_mib, files, rng):
    """Files at sector-aligned offsets, between gaps of zeros or random bytes;
    every eighth file is split in two pieces with a gap between them."""
    img = os.path.join(work, "raw.img")
    size = card_mib * MIB
    with open(img, "wb") as out:
        out.truncate(size)
        pos = SECTOR * 64

        def gap():
            nonlocal pos
            n = SECTOR * rng.randint(0, 128)
            if rng.random() < 0.5:
                out.seek(pos)
                out.write(rng.randbytes(n))
            pos += n

        placed, split = [], set()
        for i, f in enumerate(files):
            data = open(f, "rb").read()
            pieces = [data]
            if i % 8 == 5 and len(data) > 4 * SECTOR:
                cut = SECTOR * rng.randint(1, len(data) // SECTOR - 1)
                pieces = [data[:cut], data[cut:]]
                split.add(f)
            need = sum((len(p) + SECTOR - 1) // SECTOR * SECTOR for p in pieces) + 130 * SECTOR * 2
            if pos + need > size:
                break
            gap()
            for k, p in enumerate(pieces):
                if k:
                    gap()
                    pos += SECTOR  # never back to back
                out.seek(pos)
                out.write(p)
                pos += (len(p) + SECTOR - 1) // SECTOR * SECTOR
            placed.append(f)
        gap()
    return img, placed, split


# ---------------------------------------------------------------------------
# Tools

PHOTOREC_TYPES = ["jpg", "png", "gif", "tif", "psd", "ico", "mov", "mpg", "m2ts", "mp3", "riff",
                  "aif", "ogg", "dv", "mxf", "au", "dpx", "crw", "mrw", "raf", "x3f"]


def timed(argv, cwd=None):
    t = time.monotonic()
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=cwd)
    return time.monotonic() - t, r.returncode, r.stdout.decode(errors="replace")


def run_cat(img):
    t = time.monotonic()
    with open(img, "rb") as f, open(os.devnull, "wb") as null:
        subprocess.run(["cat"], stdin=f, stdout=null, check=True)
    return time.monotonic() - t


def drop_cache(img):
    # Each tool should read the card the same way; as root, drop the page
    # cache so nobody gets a warm cache the previous tool paid for.
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError:
        pass


def run_lumiret(scan, img, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    secs, rc, text = timed([scan, "--kind", "thorough", "--recover", out, img])
    if rc not in (0, 3):
        sys.stderr.write("lumiret-scan failed (%d) on %s:\n%s\n" % (rc, img, text[-2000:]))
    return secs


def run_photorec(img, out, cwd):
    # A session file left by an earlier run would make PhotoRec resume it.
    for name in ("photorec.ses",):
        if os.path.exists(os.path.join(cwd, name)):
            os.unlink(os.path.join(cwd, name))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    opts = ["partition_none", "fileopt", "everything", "disable"]
    for t in PHOTOREC_TYPES:
        opts += [t, "enable"]
    # Search every sector, as the files are sector-aligned: PhotoRec's own
    # guess of the block size from the first file it meets can be coarser.
    opts += ["blocksize", "512", "wholespace", "search"]
    secs, rc, text = timed(["photorec", "/log", "/d", os.path.join(out, "recup"), "/cmd", img,
                            ",".join(opts)], cwd=cwd)
    if rc != 0:
        sys.stderr.write("photorec failed (%d) on %s:\n%s\n" % (rc, img, text[-2000:]))
    return secs


# ---------------------------------------------------------------------------
# Scoring

class Truth:
    def __init__(self, files):
        self.files = files
        self.data = {f: open(f, "rb").read() for f in files}
        self.by_digest = {}
        self.by_first = {}
        for f, d in self.data.items():
            self.by_digest.setdefault(hashlib.sha256(d).digest(), []).append(f)
            self.by_first.setdefault(hashlib.sha1(d[:SECTOR]).digest(), []).append(f)


def recovered_files(out):
    for root, _, names in os.walk(out):
        for n in names:
            p = os.path.join(root, n)
            if n in ("report.xml",) or os.path.islink(p) or not os.path.isfile(p):
                continue
            yield p


def score(truth, out):
    """Exact: a recovered file's SHA-256 equals a placed file's. Partial: a
    recovered file is a prefix (at least a sector) of a placed file, or holds
    a whole placed file starting at a sector boundary. Junk: a recovered file
    that is none of these. Missed: placed files with no exact or partial."""
    exact, partial = set(), set()
    junk = []
    for p in recovered_files(out):
        r = open(p, "rb").read()
        hit = truth.by_digest.get(hashlib.sha256(r).digest())
        if hit:
            exact.update(hit)
            continue
        found = False
        if len(r) >= SECTOR:
            for f in truth.by_first.get(hashlib.sha1(r[:SECTOR]).digest(), []):
                d = truth.data[f]
                if len(r) < len(d) and d.startswith(r):
                    partial.add(f)
                    found = True
            for off in range(0, len(r) - SECTOR + 1, SECTOR):
                for f in truth.by_first.get(hashlib.sha1(r[off:off + SECTOR]).digest(), []):
                    d = truth.data[f]
                    if len(d) < len(r) and r[off:off + len(d)] == d:
                        partial.add(f)
                        found = True
        if not found:
            junk.append(p)
    partial -= exact
    missed = len(truth.files) - len(exact) - len(partial)
    return len(exact), len(partial), len(junk), missed, exact, partial, junk


def kind_of(f):
    return os.path.splitext(f)[1].lower().lstrip(".") or "?"


# ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--work", required=True, help="folder for media, cards and outputs")
    ap.add_argument("--size", type=int, default=256, help="card size in MiB (default 256)")
    ap.add_argument("--scan", required=True, help="path of lumiret-scan")
    ap.add_argument("--samples", default=os.path.join(HERE, "debian-samples.list"))
    ap.add_argument("--seed", type=int, default=20)
    ap.add_argument("--by-kind", action="store_true", help="also print missed files per format")
    a = ap.parse_args()

    rng = random.Random(a.seed)
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    print("work folder: %s" % work, file=sys.stderr)
    samples = debian_samples(work, a.samples)
    files = make_media(work, a.size, samples)
    print("media: %d files, %.1f MiB" % (len(files), sum(map(os.path.getsize, files)) / MIB),
          file=sys.stderr)

    raw, raw_files, split = make_raw(work, a.size, files, rng)
    cards = [("fat-deleted", make_fat_deleted(work, a.size, files, rng), files),
             ("fat-reformatted", make_fat_reformatted(work, a.size, files), files),
             ("raw", raw, raw_files)]

    rows = []
    missed_by_kind = []
    for name, img, placed in cards:
        truth = Truth(placed)
        mb = os.path.getsize(img) / 1e6
        drop_cache(img)
        rows.append(("cat", name, run_cat(img), mb, None))
        for tool in ("lumiret", "photorec"):
            out = os.path.join(work, "out-%s-%s" % (tool, name))
            drop_cache(img)
            if tool == "lumiret":
                secs = run_lumiret(a.scan, img, out)
            else:
                secs = run_photorec(img, out, work)
            s = score(truth, out)
            rows.append((tool, name, secs, mb, s[:4]))
            missed = {}
            for f in placed:
                if f not in s[4]:
                    missed[kind_of(f)] = missed.get(kind_of(f), 0) + 1
            missed_by_kind.append((tool, name, missed))
            # What each file became, to study a shortfall after the run.
            with open(os.path.join(work, "details-%s-%s.txt" % (tool, name)), "w") as d:
                for f in placed:
                    state = "exact" if f in s[4] else "partial" if f in s[5] else "missed"
                    note = "\tsplit in two" if name == "raw" and f in split else ""
                    d.write("%s\t%d\t%s%s\n" % (state, os.path.getsize(f), os.path.basename(f), note))
                for j in s[6]:
                    d.write("junk\t%d\t%s\n" % (os.path.getsize(j), os.path.relpath(j, out)))

    print("%-9s %-16s %8s %8s %6s %7s %5s %6s" % ("tool", "card", "seconds", "MB/s", "exact",
                                                  "partial", "junk", "missed"))
    for tool, card, secs, mb, s in rows:
        cells = ("%6d %7d %5d %6d" % s) if s else "%6s %7s %5s %6s" % ("-", "-", "-", "-")
        print("%-9s %-16s %8.2f %8.1f %s" % (tool, card, secs, mb / secs if secs else 0, cells))
    print("(%d files placed on each FAT card, %d on the raw one, %d of them split in two;"
          " 'missed' counts those with neither exact nor partial; details-*.txt in the work"
          " folder list each file's fate)" % (len(files), len(raw_files), len(split)))
    if a.by_kind:
        print("\nfiles not recovered byte-exact, by format:")
        for tool, card, missed in missed_by_kind:
            print("%-9s %-16s %s" % (tool, card, " ".join("%s:%d" % kv for kv in sorted(missed.items()))))


if __name__ == "__main__":
    main()
