# The pjproject lookup follows PJPROJECT_ROOT on every configure: a build
# directory first configured against one prefix and then against another
# must link the second (pkg-config's cached answer would keep the first).
# Run with -DW4_SOURCE_DIR=<repository> -DPJ_ROOT=<a pjproject prefix> -DWORK_DIR=<fresh directory>.
file(REMOVE_RECURSE "${WORK_DIR}")
file(READ "${PJ_ROOT}/lib/pkgconfig/libpjproject.pc" pc)
foreach(name first second)
  string(REPLACE "${PJ_ROOT}" "${WORK_DIR}/${name}" copy "${pc}")
  file(WRITE "${WORK_DIR}/${name}/lib/pkgconfig/libpjproject.pc" "${copy}")
endforeach()

foreach(name first second)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${W4_SOURCE_DIR}/tests/pjproject/lookup" -B "${WORK_DIR}/build"
                          -DW4_SOURCE_DIR=${W4_SOURCE_DIR} -DPJPROJECT_ROOT=${WORK_DIR}/${name}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring against ${name} failed:\n${output}")
  endif()
  file(READ "${WORK_DIR}/build/found.txt" found)
  string(FIND "${found}" "-L${WORK_DIR}/${name}/lib" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "configured against ${name}, the lookup found:\n${found}")
  endif()
endforeach()

# A prefix without pjproject is an error, not the last answer again.
execute_process(COMMAND ${CMAKE_COMMAND} -S "${W4_SOURCE_DIR}/tests/pjproject/lookup" -B "${WORK_DIR}/build"
                        -DW4_SOURCE_DIR=${W4_SOURCE_DIR} -DPJPROJECT_ROOT=${WORK_DIR}/missing
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "configuring against a prefix without pjproject succeeded:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
