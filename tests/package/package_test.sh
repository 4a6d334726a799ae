#!/usr/bin/env bash
# The Debian package end to end, without root: cpack builds it from the build
# tree into a scratch directory, its metadata and contents are read back,
# it is unpacked into a scratch root, and from there the programs run, the
# unit passes systemd-analyze verify and the tmpfiles.d entry is applied.
#
#   package_test.sh <build dir> <version>
set -euo pipefail

build="$1"
version="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Build. The staging tree goes to the scratch directory too, so that a
# package built by hand at the same time is left alone.
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack"; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, got: ${debs[*]}"
deb="${debs[0]}"
arch="$(dpkg --print-architecture)"
[ "$(basename "$deb")" = "tq-vitess-metrics_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"

# Metadata. The shared libraries' packages come from dpkg-shlibdeps; adduser
# is what postinst calls.
dpkg-deb -I "$deb" >/dev/null
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tq-vitess-metrics ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends="$(field Depends)"
for dep in adduser libc6 libcurl4 libssl3 libre2-9 libstdc++6 zlib1g; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -e "$deb" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = /etc/tervane/tq-vitess-metrics.conf ] ||
  fail "conffiles: $(cat "$scratch/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "$script is not executable"
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done

# Contents: exactly these files and empty directories, all root's, the
# programs stripped (their debug information would be 95 % of the package).
dpkg-deb -c "$deb" >"$scratch/contents"
if awk '$2 != "root/root"' "$scratch/contents" | grep .; then fail "files not owned by root"; fi
awk '$1 !~ /^d/ {print $1, $6}' "$scratch/contents" | sort >"$scratch/files"
sort >"$scratch/expected" <<'EOF'
-rw-r--r-- ./etc/tervane/tq-vitess-metrics.conf
-rw-r--r-- ./usr/lib/systemd/system/tq-vitess-metrics@.service
-rw-r--r-- ./usr/lib/tmpfiles.d/tq-vitess-metrics.conf
-rw-r--r-- ./usr/share/doc/tq-vitess-metrics/README.md
-rw-r--r-- ./usr/share/doc/tq-vitess-metrics/changelog.gz
-rw-r--r-- ./usr/share/doc/tq-vitess-metrics/copyright
-rw-r--r-- ./usr/share/doc/tq-vitess-metrics/examples/tq-vitess-metrics.env
-rw-r--r-- ./usr/share/man/man1/tq-digest.1.gz
-rw-r--r-- ./usr/share/man/man1/tq-vitess-metrics.1.gz
-rwxr-xr-x ./usr/bin/tq-digest
-rwxr-xr-x ./usr/bin/tq-vitess-metrics
EOF
diff -u "$scratch/expected" "$scratch/files" || fail "package files differ from the list above"
grep -q ' \./var/log/tervane/tq-vitess-metrics/$' "$scratch/contents" || fail "no /var/log/tervane/tq-vitess-metrics/"
grep -q ' \./var/lib/tq-vitess-metrics/$' "$scratch/contents" || fail "no /var/lib/tq-vitess-metrics/"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for bin in tq-vitess-metrics tq-digest; do
  if readelf -S "$root/usr/bin/$bin" | grep -q '\.debug_info'; then fail "$bin is not stripped"; fi
done

# The programs, run from the scratch root with none of the agent's variables
# from this environment.
run() { env -i PATH="$PATH" "$@"; }
out="$(run "$root/usr/bin/tq-vitess-metrics" --version)"
[ "$out" = "tq-vitess-metrics version $version" ] || fail "--version printed: $out"
out="$(echo "SELECT * FROM users WHERE id = 5 /* app=web */" | run "$root/usr/bin/tq-digest")"
[ "$out" = "$(printf 'select * from users where id=?\t2372fb123b18a108\tselect\tapp=web\tfalse')" ] ||
  fail "tq-digest printed: $out"

# The shipped configuration file: --help reads it as the agent would. Every
# entry disabled with # names a real option, and with the # taken away the
# agent takes every example value as it stands.
conf="$root/etc/tervane/tq-vitess-metrics.conf"
run "$root/usr/bin/tq-vitess-metrics" --help --config-file="$conf" >"$scratch/help" ||
  fail "--help with the shipped configuration file"
grep -q '^  -config-file  *"'"$conf"'"$' "$scratch/help" || fail "--help does not show the file in use"
run "$root/usr/bin/tq-vitess-metrics" --help-json >"$scratch/help.json"
python3 - "$conf" "$scratch/help.json" "$scratch/enabled.conf" <<'EOF' || fail "configuration file examples"
import json, sys
conf, options, enabled_path = sys.argv[1:]
names = {o["name"] for o in json.load(open(options))["options"]}
examples = {k[1:]: v for k, v in json.load(open(conf)).items() if k.startswith("#") and k != "#"}
unknown = sorted(set(examples) - names)
if unknown or not examples:
    sys.exit(f"examples that are no option: {unknown or 'none at all'}")
json.dump(examples, open(enabled_path, "w"))
EOF
run "$root/usr/bin/tq-vitess-metrics" --help --config-file="$scratch/enabled.conf" >"$scratch/help" ||
  fail "the agent refuses the example values"
python3 - "$scratch/enabled.conf" "$scratch/help" <<'EOF' || fail "example values not taken"
import json, sys
examples, help_text = json.load(open(sys.argv[1])), open(sys.argv[2]).read()
current = dict(line.split(None, 1) for line in help_text.split("Current value", 1)[1].splitlines()[2:] if line.strip())
wrong = {k: (v, current.get("-" + k)) for k, v in examples.items() if current.get("-" + k) != json.dumps(v)}
if wrong:
    sys.exit(f"example -> current value: {wrong}")
EOF

# The unit as installed names the installed binary; systemd-analyze verify
# checks it against the unpacked one (it wants the executable to exist).
unit="$root/usr/lib/systemd/system/tq-vitess-metrics@.service"
grep -qx 'ExecStart=/usr/bin/tq-vitess-metrics --host-id=%i --log-dir=/var/log/tervane/tq-vitess-metrics --lock-dir=/run/lock/tervane/tq-vitess-metrics --run-dir=/run/tervane' "$unit" ||
  fail "ExecStart: $(grep ExecStart= "$unit")"
# The directories every Tervane agent shares are never this agent's.
for shared in 'LogsDirectory=tervane$' 'ReadWritePaths=/run/lock/tervane$'; do
  if grep -q "^$shared" "$unit"; then fail "the unit takes over a shared directory: $shared"; fi
done
mkdir "$scratch/units"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/units/tq-vitess-metrics@.service"
verify="$(systemd-analyze verify --man=no "$scratch/units/tq-vitess-metrics@.service" 2>&1)" ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"

# The tmpfiles.d entry, applied to the scratch root with the unit's user
# mapped to whoever runs the test, so that no privilege is needed (without
# root, only to the agent's own lock directory: the shared ones are root's).
# It fails on a user it cannot resolve, so it also checks that the names
# agree.
user="$(sed -n 's/^User=//p' "$unit")"
grep -qx "user=$user" "$scratch/control/postinst" || fail "postinst creates another user than $user"
if grep -Eq '^ *for dir in .*/var/log/tervane( |"|;|$)' "$scratch/control/postinst"; then
  fail "postinst takes over the shared /var/log/tervane"
fi
mkdir -p "$root/run/lock"
printf '%s:x:%s:%s::/:/usr/sbin/nologin\n' "$user" "$(id -u)" "$(id -g)" >"$root/etc/passwd"
printf '%s:x:%s:\n' "$user" "$(id -g)" >"$root/etc/group"
only=()
if [ "$(id -u)" -ne 0 ]; then
  mkdir -p "$root/run/lock/tervane"
  only=(--prefix=/run/lock/tervane/tq-vitess-metrics)
fi
systemd-tmpfiles --root="$root" "${only[@]}" --create tq-vitess-metrics.conf >"$scratch/tmpfiles.log" 2>&1 ||
  { cat "$scratch/tmpfiles.log" >&2; fail "systemd-tmpfiles"; }
[ "$(stat -c '%a %u' "$root/run/lock/tervane/tq-vitess-metrics")" = "750 $(id -u)" ] ||
  fail "lock directory: $(stat -c '%a %u' "$root/run/lock/tervane/tq-vitess-metrics")"
if [ "$(id -u)" -eq 0 ]; then
  for shared in run/tervane run/lock/tervane; do
    [ "$(stat -c '%a %u' "$root/$shared")" = "755 0" ] || fail "/$shared: $(stat -c '%a %u' "$root/$shared")"
  done
fi

echo "package test passed: $(basename "$deb")"
