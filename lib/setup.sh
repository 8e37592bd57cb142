# What ./run and the scripts under .ci/ share: saying things, installing Debian packages (as
# root, through sudo, or saying the command that would), and this machine's own apt source.
# Sourced, never run; the caller sets `set -euo pipefail` and may set `say_prefix`.

say() { printf '%s%s\n' "${say_prefix:-}" "$*" >&2; }
die() { say "$*"; exit 1; }

# Runs a command as root: directly, through sudo, or not at all (status 1, nothing said).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    return 1
  fi
}

can_be_root() { [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null 2>&1; }

# install_debs PACKAGE...: apt-get install, after one apt-get update per process. Without root
# or sudo, or without apt-get, it says the command to run and fails.
apt_updated=""
install_debs() {
  [ $# -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    say "Missing: $*. Install them with this system's package manager and run again."
    return 1
  fi
  if ! can_be_root; then
    say "Missing: $*. As root, run:  apt-get install $*"
    return 1
  fi
  say "Installing $* ..."
  if [ -z "$apt_updated" ]; then
    apt_get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt_get install -y -qq "$@" >/dev/null
}

# apt_get ARGS...: apt-get as root, after any other run of ours on this machine has finished
# with it (two CI runs at once install the same tools), and waiting for another user of apt's
# locks instead of failing at once.
apt_get() {
  as_root flock /var/lib/apt/log_manager.lock \
    apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# need COMMAND:PACKAGE...: installs the packages whose command is missing, in one go.
need() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
  done
  install_debs "${missing[@]}"
}

# need_debs PACKAGE...: installs those of the packages that dpkg does not list as installed.
need_debs() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
  done
  install_debs "${missing[@]}"
}

this_codename() {
  (. /etc/os-release && printf '%s\n' "${VERSION_CODENAME:-}")
}

# apt_stanza TYPE CODENAME SUITES...: the machine's first apt entry for release CODENAME
# (suite == codename, not -security or -updates), written back as one deb822 stanza of TYPE
# (deb or deb-src) for SUITES. Both source formats are read: deb822 (*.sources) and one-line
# (sources.list, *.list). Signed-By is copied as it stands, so an inline key works too;
# without one, apt uses its trusted keyrings as the machine does. Prints nothing without one.
apt_stanza() {
  local type=$1 codename=$2; shift 2
  local suites="$*" f
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v want="$codename" -v suites="$suites" -v type="$type" '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && (" " stanza_suites " ") ~ (" " want " ") && uris != "" \
              && tolower(enabled) != "no" && !done) {
            printf "Types: %s\nURIs: %s\nSuites: %s\nComponents: main\n%s\n\n", type, uris, suites, signed
            done = 1
          }
          types = uris = stanza_suites = signed = enabled = ""; field = ""
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (field == "signed-by") signed = signed "\n" $0; next }
        {
          field = tolower($0); sub(/:.*/, "", field)
          value = $0; sub(/^[^:]*:[ \t]*/, "", value)
          if (field == "types") types = value
          else if (field == "uris") uris = value
          else if (field == "suites") stanza_suites = value
          else if (field == "enabled") enabled = value
          else if (field == "signed-by") signed = $0
        }
        END { flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk -v want="$codename" -v suites="$suites" -v type="$type" '
        /^[ \t]*deb[ \t]/ && !done {
          line = $0; sub(/^[ \t]*deb[ \t]+/, "", line)
          signed = ""
          if (line ~ /^\[/) {
            opts = line; sub(/\].*/, "", opts); sub(/^\[/, "", opts)
            sub(/^\[[^]]*\][ \t]*/, "", line)
            n = split(opts, o, /[ \t]+/)
            for (i = 1; i <= n; i++) if (tolower(o[i]) ~ /^signed-by=/) { signed = o[i]; sub(/^[^=]*=/, "", signed) }
          }
          split(line, w, /[ \t]+/)
          if (w[2] == want) {
            printf "Types: %s\nURIs: %s\nSuites: %s\nComponents: main\n", type, w[1], suites
            if (signed != "") printf "Signed-By: %s\n", signed
            print ""
            done = 1
          }
        }' "$f"
    done
  } | awk 'BEGIN { RS = ""; ORS = "\n\n" } NR == 1'
}
