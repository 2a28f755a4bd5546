#!/usr/bin/env bash
# Checks that the folders form a stack that only points down: each folder's sources
# include project headers only from the folders below it (and tests from tests/support).
# Prints every wrong include and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder: the project folders its sources may include from (besides its own).
declare -A allowed=(
  [platform]=""
  [types]="platform"
  [errors]="types platform"
  [service]="errors types platform"
  [log]="errors types platform"
  [launch]="errors types platform"
  [cfs]="errors types platform"
  [daemon]="cfs launch log service errors types platform"
  [lifecycle]="daemon cfs launch log service errors types platform"
  [configdb]="errors types platform"
  [examples]="errors types platform"
  [apps]="examples lifecycle daemon cfs launch log service configdb errors types platform"
)

status=0
for folder in "${!allowed[@]}"; do
  while IFS= read -r file; do
    own=$folder
    [[ $file == *_test.cc ]] && own="$own tests"
    while IFS=: read -r line target; do
      top=${target%%/*}
      [[ -d $top ]] || continue  # a system or library header
      case " $own ${allowed[$folder]} " in
        *" $top "*) ;;
        *) echo "$file:$line: includes $target (a $top header) from $folder/"; status=1 ;;
      esac
    done < <(grep -n -o -E '^#include "[^"]+"' "$file" | sed -E 's/#include "(.*)"/\1/')
  done < <(find "$folder" -name '*.h' -o -name '*.cc')
done
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
