#!/usr/bin/env bash
# jov t of a 3 MB archive inside a saved message, against the same archive
# bare: once in a quoted-printable body and once in a base64 body (python's
# email package writes both), and the bare archive on a second binary when
# one is given (the binary before a change). Each in one hyperfine run
# pinned to CORES (default 2,3); prints the median with its quartiles, the
# mean and standard deviation, and each message's median time over the bare
# archive's with the range from the quartiles.
# Usage: bench/message.sh [runs] [path/to/old/jov]   (JOV=path: the binary timed)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-30}"
old="${2:-}"
source "$root/bench/common.sh"
want hyperfine hyperfine
want /usr/bin/python3 python3
want taskset util-linux
prepare_jov
enter_scratch
cores="${CORES:-2,3}"

# About 3.3 MB of archive text: a text that packs well and random bytes,
# which are stored (about 1.9 characters a byte).
fill 1500000 text.txt "$root"/tests/data/interop/plain/*
head -c 1750000 /dev/urandom >random.bin
"$jov" a big.jov text.txt random.bin 2>/dev/null
ls -l big.jov | awk '{print "archive text: " $5 " bytes"}'
/usr/bin/python3 - <<'PY'
from email import policy
from email.message import EmailMessage
arc = open("big.jov").read()
for name, cte in (("qp.eml", "quoted-printable"), ("b64.eml", "base64")):
    m = EmailMessage(policy=policy.SMTP)
    m["Subject"] = "the files"
    m.set_content("Grüße,\nhere they are.\n\n" + arc, cte=cte)
    open(name, "wb").write(m.as_bytes())
PY
cmds=("$jov t big.jov" "$jov t qp.eml" "$jov t b64.eml")
names=(bare qp base64)
if [ -n "$old" ]; then
  cmds+=("$(realpath "$old") t big.jov")
  names+=(bare-old)
fi
args=()
for i in "${!cmds[@]}"; do args+=(--command-name "${names[$i]}" "taskset -c $cores ${cmds[$i]}"); done
hyperfine -N --warmup 3 --runs "$runs" --export-json times.json "${args[@]}" >/dev/null 2>&1
/usr/bin/python3 - <<'PY'
import json, statistics
r = {x["command"]: x["times"] for x in json.load(open("times.json"))["results"]}
def q(t): return statistics.quantiles(t, n=4)
bare = r["bare"]
for name, t in r.items():
    lo, mid, hi = (x * 1000 for x in q(t))
    line = (f"{name:9s} median {mid:6.2f} ms (quartiles {lo:6.2f}..{hi:6.2f})"
            f"  mean {statistics.mean(t)*1000:6.2f} ms  sd {statistics.stdev(t)*1000:5.2f} ms")
    if name != "bare":
        mid = statistics.median(t) / statistics.median(bare)
        lo, hi = q(t)[0] / q(bare)[2], q(t)[2] / q(bare)[0]
        line += f"  x{mid:.3f} of bare (quartiles {lo:.3f}..{hi:.3f})"
    print(line)
PY
