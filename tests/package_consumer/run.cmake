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
run_step("${MAKE_TEST_MODEL}" --tiny "${WORK_DIR}/tiny.bin")
run_step("${WORK_DIR}/build/consumer" "${WORK_DIR}/tiny.bin")
run_step("${MAKE_TEST_MODEL}" --parakeet-tiny "${WORK_DIR}/parakeet.bin")
run_step("${WORK_DIR}/build/consumer" "${WORK_DIR}/parakeet.bin")

# An install without its CPU module: the engine refuses the model with an error, not an abort.
file(GLOB cpu_modules "${prefix}/lib/libggml-cpu*.so")
if(cpu_modules)
  file(REMOVE ${cpu_modules})
  execute_process(COMMAND "${WORK_DIR}/build/consumer" "${WORK_DIR}/tiny.bin"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "failed to load model: no CPU backend")
    message(FATAL_ERROR "without a CPU module: exit ${rc}\n${err}")
  endif()
  message(STATUS "without a CPU module: refused")
endif()
