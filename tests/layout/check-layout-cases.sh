#!/bin/bash
# The layout check against small trees of its own: each use of a directory
# that docs/layout.md puts above or beside the user is found, and each file
# left out of a folder whose files the document names; a tree without
# either passes. Usage: check-layout-cases.sh CHECK_SCRIPT
set -u
check=${1:?usage: check-layout-cases.sh CHECK_SCRIPT}
work=$(mktemp -d) || exit 2
trap 'rm -rf -- "$work"' EXIT

# A tree that keeps the layers; a case adds one line to one file.
base() {
    local tree=$1
    mkdir -p "$tree/softphone/engine" "$tree/platform/layer" "$tree/libs/util" "$tree/supervisor" "$tree/tools/console"
    echo '#pragma once' > "$tree/softphone/engine/W4Engine.h"
    echo '#pragma once' > "$tree/softphone/engine/W4Shared.h"
    echo '#pragma once' > "$tree/platform/layer/W4Shared.h"
    echo '#pragma once' > "$tree/platform/layer/W4Layer.h"
    echo '#pragma once' > "$tree/libs/util/W4Util.h"
    echo '#pragma once' > "$tree/supervisor/W4Supervisor.h"
    echo '#pragma once' > "$tree/tools/console/W4Console.h"
    printf '%s\n' 'add_library(w4engine STATIC W4Engine.cpp)' 'add_library(' '  w4split STATIC W4Split.cpp)' \
        'ADD_LIBRARY(w4capital STATIC W4Capital.cpp)' 'add_library (w4spaced STATIC W4Spaced.cpp)' \
        'target_link_libraries(w4engine PUBLIC w4layer w4util)' \
        > "$tree/softphone/engine/CMakeLists.txt"
    printf '#include "W4Shared.h"\n#include "W4Layer.h"\n#include "W4Util.h"\n' > "$tree/softphone/engine/W4Engine.cpp"
    printf '#include "W4Shared.h"\n#include "W4Util.h"\n#include <vector>\n' > "$tree/platform/layer/W4Layer.cpp"
    printf 'add_library(w4layer STATIC W4Layer.cpp)\n# w4engine in a comment\ntarget_link_libraries(w4layer PUBLIC w4util)\n' \
        > "$tree/platform/layer/CMakeLists.txt"
    echo 'add_library(w4util STATIC W4Util.cpp)' > "$tree/libs/util/CMakeLists.txt"
    echo '#include "W4Util.h"' > "$tree/libs/util/W4Util.cpp"
    printf 'add_executable(w4supervisor main.cpp)\ntarget_link_libraries(w4supervisor w4layer w4util)\n' \
        > "$tree/supervisor/CMakeLists.txt"
    # A header of the same name under softphone/ and platform/: the
    # supervisor's include means platform's.
    printf '#include "W4Supervisor.h"\n#include "W4Shared.h"\n#include <boost/math/tools/config.hpp>\n' \
        > "$tree/supervisor/main.cpp"
    printf 'add_executable(w4console main.cpp)\ntarget_link_libraries(w4console w4util)\n' \
        > "$tree/tools/console/CMakeLists.txt"
    echo '#include "W4Console.h"' > "$tree/tools/console/main.cpp"
    # The document names the files of platform/layer/, and of no other.
    mkdir -p "$tree/docs"
    printf '%s\n' '- `platform/layer`: the layer: `W4Layer`, and what it shares: `W4Shared`.' > "$tree/docs/layout.md"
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
# platform/ and libs/ use nothing of softphone/.
run include-by-name 1 platform/layer/W4Layer.cpp '#include "W4Engine.h"'
run include-by-path 1 libs/util/W4Util.cpp '#include <softphone/engine/W4Other.h>'
run include-by-relative-path 1 platform/layer/W4Layer.cpp '#include "../../softphone/engine/W4Other.h"'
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
# libs/ uses nothing of platform/ (nor of the programs).
run libs-includes-platform 1 libs/util/W4Util.cpp '#include "W4Layer.h"'
run libs-links-platform 1 libs/util/CMakeLists.txt 'target_link_libraries(w4util PRIVATE w4layer)'
run libs-names-platform-path 1 libs/util/CMakeLists.txt 'target_include_directories(w4util PRIVATE ${CMAKE_SOURCE_DIR}/platform/layer)'
run libs-includes-supervisor 1 libs/util/W4Util.cpp '#include "W4Supervisor.h"'
run platform-includes-tools 1 platform/layer/W4Layer.cpp '#include "W4Console.h"'
run platform-links-supervisor 1 platform/layer/CMakeLists.txt 'target_link_libraries(w4layer PRIVATE w4supervisor)'
# supervisor/ and tools/ use nothing of softphone/, nor of each other.
run supervisor-includes-softphone 1 supervisor/main.cpp '#include "W4Engine.h"'
run supervisor-links-softphone 1 supervisor/CMakeLists.txt 'target_link_libraries(w4supervisor w4engine)'
run tools-includes-softphone-path 1 tools/console/main.cpp '#include "softphone/engine/W4Engine.h"'
run tools-links-softphone 1 tools/console/CMakeLists.txt 'target_link_libraries(w4console w4split)'
run tools-names-softphone-path 1 tools/console/CMakeLists.txt 'target_include_directories(w4console PRIVATE ../../softphone/engine)'
run tools-includes-supervisor 1 tools/console/main.cpp '#include "W4Supervisor.h"'
run supervisor-links-tools 1 supervisor/CMakeLists.txt 'target_link_libraries(w4supervisor w4console)'
run softphone-includes-supervisor 1 softphone/engine/W4Engine.cpp '#include "W4Supervisor.h"'
run softphone-names-tools-path 1 softphone/engine/CMakeLists.txt 'add_subdirectory(${CMAKE_SOURCE_DIR}/tools/console)'
# What the layers allow.
run tools-uses-platform 0 tools/console/main.cpp '#include "W4Layer.h"'
run softphone-includes-libs-path 0 softphone/engine/W4Engine.cpp '#include <libs/util/W4Util.h>'
# A folder whose files the document names has all of them named: a source
# or a header it leaves out fails; a folder it names no file of is not
# checked; a folder named anew has all of its files named.
run file-left-out 1 platform/layer/W4Extra.cpp '#include "W4Layer.h"'
run header-left-out 1 platform/layer/W4Extra.h '#pragma once'
run folder-without-names 0 libs/util/W4More.cpp '#include "W4Util.h"'
run folder-named-whole 0 docs/layout.md '- `libs/util`: `W4Util`.'
run folder-named-in-part 1 docs/layout.md '- `tools/console`: `W4Console`.'

[ "$failures" -eq 0 ] && echo "every case as expected"
exit $((failures > 0))
