#!/bin/bash
# The layout check against small trees of its own: each use of softphone/
# from platform/ or libs/ is found, and a tree without one passes.
# Usage: check-layout-cases.sh CHECK_SCRIPT
set -u
check=${1:?usage: check-layout-cases.sh CHECK_SCRIPT}
work=$(mktemp -d) || exit 2
trap 'rm -rf -- "$work"' EXIT

# A tree whose platform/ and libs/ use nothing of softphone/; a case adds one
# line to one file.
base() {
    local tree=$1
    mkdir -p "$tree/softphone/engine" "$tree/platform/layer" "$tree/libs/util"
    echo '#pragma once' > "$tree/softphone/engine/W4Engine.h"
    echo '#pragma once' > "$tree/softphone/engine/W4Shared.h"
    echo '#pragma once' > "$tree/platform/layer/W4Shared.h"
    printf '%s\n' 'add_library(w4engine STATIC W4Engine.cpp)' 'add_library(' '  w4split STATIC W4Split.cpp)' \
        'ADD_LIBRARY(w4capital STATIC W4Capital.cpp)' 'add_library (w4spaced STATIC W4Spaced.cpp)' \
        > "$tree/softphone/engine/CMakeLists.txt"
    printf '#include "W4Shared.h"\n#include <vector>\n' > "$tree/platform/layer/W4Layer.cpp"
    printf 'add_library(w4layer STATIC W4Layer.cpp)\n# w4engine in a comment\n' > "$tree/platform/layer/CMakeLists.txt"
    echo 'add_library(w4util STATIC W4Util.cpp)' > "$tree/libs/util/CMakeLists.txt"
    echo '#include "W4Util.h"' > "$tree/libs/util/W4Util.cpp"
}

failures=0
run() { # name, expected exit code, file, line to add
    local tree="$work/$1"
    base "$tree"
    [ -n "$3" ] && printf '%s\n' "$4" >> "$tree/$3"
    bash "$check" "$tree" > "$work/$1.out" 2>&1
    local got=$?
    if [ "$got" -ne "$2" ]; then
        echo "$1: exit $got, expected $2"; cat "$work/$1.out"
        failures=$((failures + 1))
    fi
}

run clean 0 "" ""
run include-by-name 1 platform/layer/W4Layer.cpp '#include "W4Engine.h"'
run include-by-path 1 libs/util/W4Util.cpp '#include <softphone/engine/W4Other.h>'
run include-in-header 1 platform/layer/W4Shared.h '#  include <W4Engine.h>'
run link 1 platform/layer/CMakeLists.txt 'target_link_libraries(w4layer PUBLIC w4engine)'
run link-in-libs 1 libs/util/CMakeLists.txt 'target_link_libraries(w4util PRIVATE
  w4engine)'
run include-directory 1 platform/layer/CMakeLists.txt 'target_include_directories(w4layer PRIVATE ${CMAKE_SOURCE_DIR}/softphone/engine)'
run similar-target-name 0 platform/layer/CMakeLists.txt 'target_link_libraries(w4layer PUBLIC w4engineless)'
# Sources of other kinds (inline definitions, Objective-C++, other C++
# suffixes) and CMake files beside the lists.
run include-in-inl 1 libs/util/W4Util.inl '#include "W4Engine.h"'
run include-in-mm 1 platform/layer/W4Layer.mm '#import "W4Engine.h"'
run include-in-cxx 1 platform/layer/W4Layer.cxx '#include <W4Engine.h>'
run link-in-cmake-file 1 platform/layer/layer.cmake 'target_link_libraries(w4layer PRIVATE w4engine)'
# Targets of softphone/ however their definition is written.
run target-named-on-next-line 1 platform/layer/CMakeLists.txt 'target_link_libraries(w4layer PRIVATE w4split)'
run target-defined-in-capitals 1 platform/layer/CMakeLists.txt 'target_link_libraries(w4layer PRIVATE w4capital)'
run target-defined-with-space 1 platform/layer/CMakeLists.txt 'target_link_libraries(w4layer PRIVATE w4spaced)'

[ "$failures" -eq 0 ] && echo "every case as expected"
exit $((failures > 0))
