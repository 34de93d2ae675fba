#!/usr/bin/env bash
# Keeps the source tree layered. A file under src/ may include the headers of
# its own folder and of the folders below it, never of one above it or beside
# it. Where a lower part must reach a higher one, it is handed a table or a
# function at start-up instead.
#
# This list is the layer order, lowest first; folders on one line stand side by
# side and may not include each other. src/main.cpp stands on top of them all.
set -euo pipefail

layers=(
  "base"
  "state"
  "net"
  "storage"
  "referee"
  "protocol"
  "game"
  "admin version status fleet history replay"
  "bansync chatcommands"
  "server"
)

src=${1:?usage: check_layers.sh SRC_DIR}
declare -A rank
for i in "${!layers[@]}"; do
  for folder in ${layers[$i]}; do rank[$folder]=$i; done
done

faults=0
fault() {
  echo "$1" >&2
  faults=$((faults + 1))
}

while IFS= read -r -d '' file; do
  relative=${file#"$src"/}
  if [ "$relative" = main.cpp ]; then
    own=top own_rank=${#layers[@]}
  else
    own=${relative%%/*}
    if [ "$own" = "$relative" ] || [ -z "${rank[$own]+set}" ]; then
      fault "$relative: not in a layer folder (${layers[*]})"
      continue
    fi
    own_rank=${rank[$own]}
  fi
  line_number=0
  while IFS= read -r line; do
    line_number=$((line_number + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    included=${BASH_REMATCH[1]}
    folder=${included%%/*}
    if [ "$folder" = "$included" ] || [ -z "${rank[$folder]+set}" ]; then
      fault "$relative:$line_number: includes \"$included\", which is in no layer folder"
    elif [ "$folder" != "$own" ] && [ "${rank[$folder]}" -ge "$own_rank" ]; then
      fault "$relative:$line_number: includes \"$included\" from $folder, which is not below $own"
    fi
  done < "$file"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [ "$faults" -ne 0 ]; then
  echo "$faults include(s) break the layer order" >&2
  exit 1
fi
echo "every include under $src follows the layer order"
