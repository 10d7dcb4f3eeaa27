#!/usr/bin/env bash
# Makes the saved-message fixtures of tests/cli/message_test.cpp with real
# mail software from Debian's archive: python3's email package with its
# policies, s-nail, gpg with a throwaway key, formail for an mbox. The
# results are committed; the tests need none of these programs. Run it
# after building jov:
#
#     bash tests/data/mail/make_fixtures.sh [path/to/jov]
#
# members/ holds the files the archives carry, which the tests compare the
# extracted files with; other/ those of a second archive.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
jov=$(realpath "${1:-$root/build/release/jov}")
bash "$root/scripts/setup.sh" python3 s-nail gnupg procmail
py=/usr/bin/python3
work=$(mktemp -d)
export GNUPGHOME="$work/gnupg"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$GNUPGHOME"
cd "$work"
out=$here

# The members: a note full of '=' with a line that begins with '.', and a
# small binary, chosen so that the archive has code lines that begin with
# '-' (escaped by a signer), '>' and '|' (quoted as marks) and '.'.
rm -rf "$out/members" "$out/other"
mkdir -p "$out/members" "$out/other"
JOV=$jov OUT=$out $py - <<'PY'
import os, random, subprocess
out, jov = os.environ["OUT"], os.environ["JOV"]
open(f"{out}/members/note.txt", "w").write("a = b\n.x = 3D\nTotal: 100% == 1.0\n" * 4)
for seed in range(10000):
    r = random.Random(seed)
    open(f"{out}/members/data.bin", "wb").write(bytes(r.randrange(256) for _ in range(1200)))
    if os.path.exists("one.jov"): os.remove("one.jov")
    subprocess.run([jov, "a", os.path.abspath("one.jov"), "note.txt", "data.bin"], cwd=f"{out}/members",
                   check=True, capture_output=True)
    lines = open("one.jov").read().splitlines()[1:]
    if all(any(l.startswith(c) for l in lines) for c in "->|."):
        break
open(f"{out}/other/second.txt", "w").write("the second archive's member\n")
subprocess.run([jov, "a", os.path.abspath("two.jov"), "second.txt"], cwd=f"{out}/other", check=True,
               capture_output=True)
PY

# python's email package: each message as its policy writes it.
$py - "$out" <<'PY'
import sys, copy
from email import policy
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
out = sys.argv[1]
one, two = open("one.jov").read(), open("two.jov").read()
note = "Hello Zoë,\nhere are the files.\n\n"

def save(name, message, pol=policy.default):
    open(f"{out}/{name}", "wb").write(message.as_bytes(policy=pol))

def message(subject, **kw):
    m = EmailMessage(policy=kw.pop("pol", policy.default))
    m["From"], m["To"], m["Subject"] = "Zoë <zoe@example.org>", "you@example.org", subject
    return m

m = message("plain"); m.set_content("Hello,\nhere are the files.\n\n" + one, cte="7bit")
save("plain_7bit.eml", m)
m = message("qp"); m.set_content(note + one, cte="quoted-printable")
save("qp_python.eml", m, policy.SMTP)
m = MIMEText(note + one, "plain", "utf-8"); m["Subject"] = "base64 text"
save("base64_mimetext.eml", m, policy.compat32)
m = message("attached"); m.set_content(note)
m.add_attachment(one.encode(), maintype="application", subtype="octet-stream", filename="one.jov")
save("attached_octet_stream.eml", m)
inner = message("qp inside"); inner.set_content(note + one, cte="quoted-printable")
m = message("Fwd: qp inside"); m.set_content("Forwarded as it came:\n")
m.add_attachment(inner)
save("forwarded_rfc822.eml", m)
m = message("html only"); m.set_content("See the HTML part.\n")
m.add_alternative("<html><body><pre>" + one + "</pre></body></html>", subtype="html")
save("html_part_only.eml", m)
m = message("two archives"); m.set_content(note)
m.add_attachment(one.encode(), maintype="application", subtype="octet-stream", filename="one.jov")
m.add_attachment(two, subtype="plain", cte="quoted-printable", filename="two.jov")
save("two_attachments.eml", m)
deep = message("deep"); deep.set_content(note + one, cte="base64")
for level in range(3):
    wrap = message(f"level {level}"); wrap.set_content("inner message:\n")
    wrap.add_attachment(deep); deep = wrap
save("nested_messages.eml", deep)
# Broken encodings: one character of a base64 body made bad, a body cut
# inside a group, a quoted-printable escape that is not hex.
m = MIMEText(note + one, "plain", "utf-8"); m["Subject"] = "bad base64"
text = m.as_string(policy=policy.compat32)
body_at = text.index("\n\n") + 2
lines = text[body_at:].split("\n")
lines[len(lines) * 2 // 3] = lines[len(lines) * 2 // 3][:10] + "*" + lines[len(lines) * 2 // 3][11:]
open(f"{out}/base64_bad_character.eml", "w").write(text[:body_at] + "\n".join(lines))
cut = text.rstrip("\n")
open(f"{out}/base64_cut_short.eml", "w").write(cut[:-3] + "\n")
m = message("bad qp"); m.set_content(note + "x=y\n\n" + one, cte="quoted-printable")
text = m.as_bytes(policy=policy.SMTP).replace(b"x=3Dy", b"x=ZZy", 1)
open(f"{out}/qp_bad_escape.eml", "wb").write(text)
PY

# s-nail sends a body with a non-ASCII letter as quoted-printable; its
# "MTA" here is a script that keeps the message.
printf '#!/bin/sh\ncat > "%s/snail.out"\n' "$work" >mta.sh
chmod +x mta.sh
{ printf 'Grüße aus Köln,\nhier die Dateien:\n\n'; cat one.jov; } |
    LC_ALL=C.UTF-8 s-nail -:/ -Sv15-compat -Smta="$work/mta.sh" -Sttycharset=utf-8 -Ssendcharsets=utf-8 \
        -Smime-encoding=quoted-printable -s "Dateien" you@example.org
cp snail.out "$out/qp_snail.eml"

# gpg's clear signature dash-escapes every line that begins with '-'.
gpg --batch --quiet --passphrase '' --quick-gen-key 'Test <test@example.org>' default default never
{ printf 'The files, signed:\n\n'; cat one.jov; } | gpg --batch --quiet --clearsign >"$out/clearsigned.txt"

# An mbox of two messages, each with an archive, as formail writes it.
$py - <<'PY'
from email.message import EmailMessage
for name, archive, cte in (("m1.eml", "one.jov", "quoted-printable"), ("m2.eml", "two.jov", "base64")):
    m = EmailMessage(); m["From"] = "zoe@example.org"; m["Subject"] = name
    m.set_content("Zoë's archive:\n\n" + open(archive).read(), cte=cte)
    open(name, "wb").write(bytes(m))
PY
: >"$out/two_messages.mbox"
for m in m1.eml m2.eml; do formail -a "Date: Thu, 24 Dec 2026 10:00:00 +0000" <"$m" | sed '1s/^From .*$/From zoe@example.org Thu Dec 24 10:00:00 2026/' >>"$out/two_messages.mbox"; done

# A flowed reply quotes a line that began with '>' as ">>" (RFC 3676: a
# quote mark is added without a blank to a line that already has one),
# and a text with old Mac line ends (a lone CR).
$py - "$out" <<'PY'
import sys
out = sys.argv[1]
lines = open("one.jov").read().split("\n")[:-1]
quoted = [">" + l if l.startswith((">", "|")) else "> " + l for l in lines]
open(f"{out}/flowed_reply.txt", "w").write("On Thursday Zoë wrote:\n" + "\n".join(quoted) + "\n\nThanks!\n")
open(f"{out}/cr_line_ends.txt", "w", newline="").write("Old Mac text\r\r" + "\r".join(lines) + "\r")
PY
# The bare archives, which the tests read beside the messages.
cp one.jov "$out/one.jov"
cp two.jov "$out/two.jov"
echo "fixtures written to $out"
