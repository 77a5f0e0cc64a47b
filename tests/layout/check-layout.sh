#!/bin/bash
# Fails when code under platform/ or libs/ uses the service: a file there
# that includes a header living under softphone/ (and nowhere below it), or
# a CMake file there that names a target defined under softphone/ or a
# directory under it. Usage: check-layout.sh SOURCE_DIR
set -u
root=${1:?usage: check-layout.sh SOURCE_DIR}
cd "$root" || exit 2
for dir in softphone platform libs; do
    [ -d "$dir" ] || { echo "no $dir/ under $root"; exit 2; }
done

# Files that can include one another: C, C++ and Objective-C sources,
# headers and inline definitions; and the CMake files.
sources=(-name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' -o -name '*.inl' -o -name '*.ipp'
         -o -name '*.tcc' -o -name '*.inc' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx'
         -o -name '*.m' -o -name '*.mm')
cmake_files=(-name CMakeLists.txt -o -name '*.cmake')
# Headers of the service, by file name, unless a header of that name also
# lives below it.
below_headers=$(find platform libs -type f \( "${sources[@]}" \) -printf '%f\n' | sort -u)
service_headers=$(find softphone -type f \( "${sources[@]}" \) -printf '%f\n' | sort -u |
                  comm -23 - <(printf '%s\n' "$below_headers"))
# Targets defined under softphone/: CMake commands are case-insensitive and
# may put blanks and line breaks before the name.
service_targets=$(find softphone -type f \( "${cmake_files[@]}" \) -exec sed 's/#.*//' {} + | tr '\n' ' ' |
                  grep -oiE 'add_(library|executable)[[:space:]]*\([[:space:]]*[A-Za-z0-9_.+-]+' |
                  sed 's/.*([[:space:]]*//' | sort -u)

faults=0
while IFS= read -r -d '' file; do
    while IFS= read -r line; do
        included=$(printf '%s\n' "$line" |
                   sed -n 's/^[[:space:]]*#[[:space:]]*\(include\|import\)[[:space:]]*[<"]\([^>"]*\)[>"].*/\2/p')
        [ -n "$included" ] || continue
        name=${included##*/}
        if [[ $included == *softphone/* ]] || grep -qxF -- "$name" <<<"$service_headers"; then
            echo "$file includes $included, a header of softphone/"
            faults=$((faults + 1))
        fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*(include|import)' "$file")
done < <(find platform libs -type f \( "${sources[@]}" \) -print0)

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
done < <(find platform libs -type f \( "${cmake_files[@]}" \) -print0)

if [ "$faults" -gt 0 ]; then
    echo "$faults use(s) of softphone/ from platform/ or libs/ (see docs/layout.md)"
    exit 1
fi
echo "platform/ and libs/ use nothing of softphone/"
