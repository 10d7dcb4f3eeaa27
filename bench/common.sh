# Shared by the scripts that time jov against other pipelines (versus.sh,
# tree.sh); sourced after they set root (the repository). Finding and
# installing what they run, building the binary, a scratch directory,
# sample files, and one hyperfine run with warm-up.

need=()
# want command package: the Debian package to install when command is
# missing (a name on PATH, or an absolute path).
want() { command -v "$1" >/dev/null || need+=("$2"); }

# Installs what want found missing, and what the build needs, through
# scripts/setup.sh; builds the bench preset's jov unless JOV names a binary.
# Sets jov to the binary's absolute path.
prepare_jov() {
  if [ -z "${JOV:-}" ] || [ ${#need[@]} -gt 0 ]; then
    bash "$root/scripts/setup.sh" "${need[@]}"
  fi
  if [ -z "${JOV:-}" ]; then
    (cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench --target jov -j 6 >/dev/null)
    JOV="$root/build/bench/jov"
  fi
  jov="$(realpath "$JOV")"
}

# Makes a scratch directory, removed on exit, and goes into it.
enter_scratch() {
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cd "$work"
}

# fill size out file...: the files over and over, cut at size.
fill() { fill_from 0 "$@"; }

# fill_from skip size out file...: the same endless stream of the files, from
# byte skip on, cut at size.
fill_from() {
  local skip="$1" size="$2" out="$3"
  shift 3
  while cat "$@"; do :; done 2>/dev/null | tail -c +"$((skip + 1))" 2>/dev/null \
    | head -c "$size" > "$out" || true
}

# hyperfine_run json runs command...: one hyperfine run with warm-up, its
# results in json; the commands run under "${pin[@]}" (say taskset -c 2,3),
# or as they are when pin is empty.
pin=()
hyperfine_run() {
  local json="$1" count="$2"; shift 2
  "${pin[@]}" hyperfine --style none --warmup 3 --runs "$count" \
    --export-json "$json" "$@" >/dev/null 2>&1
}

# peak_kb command...: runs the command (its output and messages dropped)
# under GNU time and prints its peak resident size in KB.
peak_kb() {
  /usr/bin/time -f %M -o "$work/peak_kb" "$@" >/dev/null 2>&1 || return
  tail -n 1 "$work/peak_kb"
}

# Runs python3 with bench/ on its path, for the shared figures in stats.py.
bench_python() { PYTHONPATH="$root/bench${PYTHONPATH:+:$PYTHONPATH}" python3 "$@"; }
