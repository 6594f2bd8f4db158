# Installs the build tree into a fresh prefix, then configures, builds and runs the consumer.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "step failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run_step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
if(EXISTS "${prefix}/include/meeting_capture/meeting_capture.h")
  message(STATUS "headers installed")
else()
  message(FATAL_ERROR "umbrella header missing from ${prefix}")
endif()

set(flags "")
if(SANITIZER_FLAGS)
  string(REPLACE ";" " " linker_flags "${SANITIZER_FLAGS}")
  set(flags "-DCMAKE_EXE_LINKER_FLAGS=${linker_flags}")
endif()
run_step(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE}" -B "${WORK_DIR}/build"
  "-DCMAKE_PREFIX_PATH=${prefix}" ${flags})
run_step(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run_step("${WORK_DIR}/build/consumer")
