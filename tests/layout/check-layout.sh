#!/bin/bash
# Fails when code under platform/ or libs/ uses the service: a file there
# that includes a header living under softphone/ (and nowhere below it), or
# a CMakeLists.txt there that names a target defined under softphone/ or a
# directory under it. Usage: check-layout.sh SOURCE_DIR
set -u
root=${1:?usage: check-layout.sh SOURCE_DIR}
cd "$root" || exit 2
for dir in softphone platform libs; do
    [ -d "$dir" ] || { echo "no $dir/ under $root"; exit 2; }
done

# Headers of the service, by file name, unless a header of that name also
# lives below it.
below_headers=$(find platform libs -type f \( -name '*.h' -o -name '*.hpp' \) -printf '%f\n' | sort -u)
service_headers=$(find softphone -type f \( -name '*.h' -o -name '*.hpp' \) -printf '%f\n' | sort -u |
                  comm -23 - <(printf '%s\n' "$below_headers"))
# Targets defined under softphone/.
service_targets=$(find softphone -name CMakeLists.txt -exec cat {} + |
                  sed -n 's/^[[:space:]]*add_\(library\|executable\)([[:space:]]*\([A-Za-z0-9_.+-]*\).*/\2/p' | sort -u)

faults=0
while IFS= read -r -d '' file; do
    while IFS= read -r line; do
        included=$(printf '%s\n' "$line" | sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1/p')
        [ -n "$included" ] || continue
        name=${included##*/}
        if [[ $included == *softphone/* ]] || grep -qxF -- "$name" <<<"$service_headers"; then
            echo "$file includes $included, a header of softphone/"
            faults=$((faults + 1))
        fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include' "$file")
done < <(find platform libs -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.cc' \) -print0)

while IFS= read -r -d '' list; do
    # Comments dropped; every word of the file compared with the service's
    # target names, and any path into softphone/.
    text=$(sed 's/#.*//' "$list")
    for target in $service_targets; do
        if grep -qE "(^|[^A-Za-z0-9_.+-])${target//./\\.}([^A-Za-z0-9_.+-]|$)" <<<"$text"; then
            echo "$list names $target, a target of softphone/"
            faults=$((faults + 1))
        fi
    done
    if grep -qE '(^|/)softphone([/ )"]|$)' <<<"$text"; then
        echo "$list names a path into softphone/"
        faults=$((faults + 1))
    fi
done < <(find platform libs -name CMakeLists.txt -print0)

if [ "$faults" -gt 0 ]; then
    echo "$faults use(s) of softphone/ from platform/ or libs/ (see docs/layout.md)"
    exit 1
fi
echo "platform/ and libs/ use nothing of softphone/"
