#!/bin/bash
# Fails when a top-level directory uses one that docs/layout.md puts above it
# or beside it:
#
#     libs  <-  platform  <-  softphone, supervisor, tools
#
# libs/ uses nothing of the others; platform/ uses only libs/; softphone/,
# supervisor/ and tools/ use only platform/ and libs/, never one another. A
# use is a file that includes a header living in the used directory (and in
# none the user may use), or a CMake file that names a target defined there
# or a path into it. And a folder of these whose files docs/layout.md names
# (one or more) has each of its source files named there. Usage:
# check-layout.sh SOURCE_DIR
set -u
root=${1:?usage: check-layout.sh SOURCE_DIR}
cd "$root" || exit 2
layers=(libs platform softphone supervisor tools)
for dir in "${layers[@]}"; do
    [ -d "$dir" ] || { echo "no $dir/ under $root"; exit 2; }
done

# Files that can include one another: C, C++ and Objective-C sources,
# headers and inline definitions; and the CMake files.
sources=(-name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' -o -name '*.inl' -o -name '*.ipp'
         -o -name '*.tcc' -o -name '*.inc' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx'
         -o -name '*.m' -o -name '*.mm')
cmake_files=(-name CMakeLists.txt -o -name '*.cmake')

scratch=$(mktemp -d) || exit 2
trap 'rm -rf -- "$scratch"' EXIT

# Everything is read in one pass: "N dir name" for each file name, "I file:line"
# for each include line, "C file<TAB>line" for each line of a CMake file.
{
    find "${layers[@]}" -type f \( "${sources[@]}" \) -printf 'N %H %f\n'
    find "${layers[@]}" -type f \( "${sources[@]}" \) -print0 |
        xargs -0 -r grep -HE '^[[:space:]]*#[[:space:]]*(include|import)' | sed 's/^/I /'
    find "${layers[@]}" -type f \( "${cmake_files[@]}" \) -print0 |
        xargs -0 -r awk '{ print "C " FILENAME "\t" $0 }'
} | awk '
    # What each directory may use besides itself.
    BEGIN {
        split("libs platform softphone supervisor tools", layers, " ")
        allow["platform", "libs"] = 1
        split("softphone supervisor tools", programs, " ")
        for (p in programs) { allow[programs[p], "platform"] = 1; allow[programs[p], "libs"] = 1 }
    }
    function layer(path) { sub(/^\.\//, "", path); sub(/\/.*/, "", path); return path }
    function forbidden(user, used) { return user != used && !((user, used) in allow) }
    $1 == "N" { names[$2, $3] = 1; next }
    $1 == "I" { includes[++ni] = substr($0, 3); next }
    $1 == "C" {
        line = substr($0, 3); tab = index(line, "\t")
        file = substr(line, 1, tab - 1); text = substr(line, tab + 1); sub(/#.*/, "", text)
        if (!(file in cmake)) order[++nc] = file
        cmake[file] = cmake[file] " " text; lines[file, ++count[file]] = text
        next
    }
    END {
        # Targets each directory defines: CMake commands are case-insensitive
        # and may put blanks and line breaks before the name.
        for (f = 1; f <= nc; f++) {
            file = order[f]; rest = cmake[file]
            while (match(tolower(rest), /add_(library|executable)[[:space:]]*\([[:space:]]*[a-z0-9_.+-]+/)) {
                found = substr(rest, RSTART, RLENGTH); sub(/.*\([[:space:]]*/, "", found)
                defined[found] = layer(file)
                rest = substr(rest, RSTART + RLENGTH)
            }
        }
        # An include of a header that lives in a directory the user may not
        # use, and in none it may (itself included); or a path into one.
        for (i = 1; i <= ni; i++) {
            colon = index(includes[i], ":"); file = substr(includes[i], 1, colon - 1)
            text = substr(includes[i], colon + 1); user = layer(file)
            if (!match(text, /^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*[<"][^>"]*[>"]/)) continue
            included = substr(text, RSTART, RLENGTH); sub(/^[^<"]*[<"]/, "", included); sub(/[>"]$/, "", included)
            name = included; sub(/.*\//, "", name)
            path = included; while (sub(/^\.\.?\//, "", path)) {}
            top = path; sub(/\/.*/, "", top)
            reachable = 0
            for (l in layers) if (!forbidden(user, layers[l]) && (layers[l], name) in names) reachable = 1
            for (l in layers) {
                used = layers[l]
                if (!forbidden(user, used)) continue
                if ((index(path, "/") && top == used) || (!reachable && (used, name) in names))
                    print file " includes " included ", a header of " used "/"
            }
        }
        # A CMake file that names a target defined in, or a path into, a
        # directory its own may not use.
        for (f = 1; f <= nc; f++) {
            file = order[f]; user = layer(file); delete seen
            for (k = 1; k <= count[file]; k++) {
                n = split(lines[file, k], part, /[^A-Za-z0-9_.+-]+/)
                for (j = 1; j <= n; j++)
                    if ((part[j] in defined) && forbidden(user, defined[part[j]]) && !(part[j] in seen)) {
                        seen[part[j]] = 1
                        print file " names " part[j] ", a target of " defined[part[j]] "/"
                    }
                for (l in layers)
                    if (forbidden(user, layers[l]) && lines[file, k] ~ ("(^|/)" layers[l] "([/ )\"]|$)") &&
                        !(("path", layers[l]) in seen)) {
                        seen["path", layers[l]] = 1
                        print file " names a path into " layers[l] "/"
                    }
            }
        }
    }' > "$scratch/found"

# A folder whose files docs/layout.md names (in backquotes, without their
# suffix; one or more names of files found in that folder alone) has every
# source file named there.
[ -f docs/layout.md ] || { echo "no docs/layout.md under $root"; exit 2; }
{
    grep -o '`W4[A-Za-z0-9_]*`' docs/layout.md | tr -d '`' | sed 's/^/D /'
    find "${layers[@]}" -type f \( "${sources[@]}" \) -printf 'F %h %f\n'
} | awk '
    $1 == "D" { named[$2] = 1; next }
    {
        stem = $3; sub(/\.[^.]*$/, "", stem)
        files[++n] = $2 " " $3; stems[n] = stem
        if (!((stem, $2) in at)) { at[stem, $2] = 1; folders[stem]++; folder[stem] = $2 }
    }
    END {
        # A name of files in one folder only says which folder it lists.
        for (stem in folders)
            if ((stem in named) && folders[stem] == 1) listed[folder[stem]] = 1
        for (i = 1; i <= n; i++) {
            split(files[i], part, " ")
            if ((part[1] in listed) && !(stems[i] in named))
                print part[1] "/" part[2] " is not named in docs/layout.md, which names the files of " part[1] "/"
        }
    }' >> "$scratch/found"

faults=$(wc -l < "$scratch/found")
if [ "$faults" -gt 0 ]; then
    cat "$scratch/found"
    echo "$faults use(s) against the layers of docs/layout.md, or file(s) it leaves out"
    exit 1
fi
echo "each directory uses only those below it, and each folder whose files docs/layout.md names has all of them named there"
