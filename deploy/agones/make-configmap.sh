#!/usr/bin/env bash
# Prints the ConfigMap of the fleet's server files: config.dat, maps.list,
# zindle.conf when there is one and the map file of every map that maps.list
# names, taken from DIR (examples/
# of this source tree when none is given). In the source tree:
#   deploy/agones/make-configmap.sh > deploy/agones/configmap.yaml
#   deploy/agones/make-configmap.sh ~/my-server > deploy/agones/configmap.yaml
# A map added to the list also needs its mount in fleet.yaml (see there).
set -euo pipefail

source_root=$(cd "$(dirname "$0")/../.." && pwd)
folder=${1:-$source_root/examples}
shown=${1:-examples}
# Kubernetes refuses a ConfigMap whose data adds up to more than 1 MiB.
limit=1048576
# The server plays at most the first 50 maps of the list.
max_maps=50

fail() {
  echo "make-configmap.sh: $*" >&2
  exit 1
}

[ -f "$folder/config.dat" ] || fail "$folder/config.dat is missing"
[ -f "$folder/maps.list" ] || fail "$folder/maps.list is missing"

files=(config.dat maps.list)
# The server's own settings (fair play), when the folder has them.
[ -f "$folder/zindle.conf" ] && files+=(zindle.conf)
# maps.list lines end with CR LF, LF or a lone CR, as the server reads them.
maps=0
while IFS= read -r name; do
  [ $maps -lt $max_maps ] || break
  maps=$((maps + 1))
  # A ConfigMap key is letters, digits, '-', '_' and '.'; the server would
  # refuse an empty name as a missing map anyway.
  [[ "$name.dat" =~ ^[-._a-zA-Z0-9]+$ && -n "$name" ]] ||
    fail "map name \"$name\" in maps.list cannot be a ConfigMap key"
  [ -f "$folder/$name.dat" ] || fail "$folder/$name.dat (named in maps.list) is missing"
  files+=("$name.dat")
done < <(sed -e 's/\r$//' "$folder/maps.list" | tr '\r' '\n')

total=0
for file in "${files[@]}"; do
  total=$((total + $(stat -c %s "$folder/$file")))
done
[ "$total" -le "$limit" ] ||
  fail "the files add up to $total bytes, more than a ConfigMap holds ($limit); give the pods large maps another way"

cat <<EOF
# Made by deploy/agones/make-configmap.sh from $shown: change the files there
# and run it again rather than editing this. The files are kept as
# binaryData, byte for byte: players compare their copy of a map with the
# server's by a digest of the file's bytes, CR LF line ends included.
# The fleet takes the remote console password from the Secret zindle-console
# (--password-file in fleet.yaml), not from line 13 of config.dat.
apiVersion: v1
kind: ConfigMap
metadata:
  name: zindle-server-files
  labels:
    app.kubernetes.io/name: zindle-server
binaryData:
EOF
for file in "${files[@]}"; do
  echo "  $file: $(base64 -w0 "$folder/$file")"
done
