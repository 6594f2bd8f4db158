# whisper.cpp and ggml from the source tree that scripts/setup.sh extracts: shared libraries with
# loadable backends, or static ones with the native CPU backend only.
set(WHISPER_SOURCE_DIR "${PROJECT_SOURCE_DIR}/third_party/whisper.cpp" CACHE PATH "whisper.cpp v1.9.1 source tree")
if(NOT EXISTS "${WHISPER_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp not found at ${WHISPER_SOURCE_DIR}; run scripts/setup.sh first")
endif()

# ggml's backends as loadable modules (which need shared libraries), found at start-up beside
# ggml's own libraries: the Vulkan backend, which is used where the machine has a Vulkan driver,
# and, for a package that must run on any x86-64 CPU, the CPU backend once per instruction-set level.
option(BREVORA_GPU "Build ggml's Vulkan backend as a module, used where a Vulkan driver is present" ON)
option(BREVORA_PORTABLE_CPU "Build ggml's CPU backend for every x86-64 level, chosen at run time" OFF)
set(BREVORA_PRIVATE_LIBDIR lib/brevora)
if(BREVORA_GPU OR BREVORA_PORTABLE_CPU)
  set(BREVORA_GGML_MODULES ON)
  set(BUILD_SHARED_LIBS ON CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
  # Relative: the modules' install destination under the prefix, beside ggml's libraries, where
  # the engine looks for them (compute_backends.cpp). The package's copies go to its private
  # directory with the libraries (Packaging.cmake).
  set(GGML_BACKEND_DIR "${CMAKE_INSTALL_LIBDIR}" CACHE PATH "" FORCE)
  set(GGML_VULKAN ${BREVORA_GPU} CACHE BOOL "" FORCE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  if(BREVORA_PORTABLE_CPU OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" OR NOT EXISTS /proc/cpuinfo)
    set(GGML_CPU_ALL_VARIANTS ON CACHE BOOL "" FORCE)
  else()
    set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
    include(${CMAKE_CURRENT_LIST_DIR}/HostCpu.cmake)
    brevora_ggml_host_cpu_options()
  endif()
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../${BREVORA_PRIVATE_LIBDIR}")
else()
  set(BREVORA_GGML_MODULES OFF)
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DIR "" CACHE PATH "" FORCE)
  set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
  set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
endif()

# ggml's Vulkan shaders are about a quarter of a build's compile work, and the same in every tree
# of a checkout: with a folder named here, glslc's outputs are kept there and later trees copy them.
set(BREVORA_GLSLC_CACHE "" CACHE PATH "Folder that keeps glslc's outputs for other build trees (empty: none)")
if(BREVORA_GPU AND BREVORA_GLSLC_CACHE)
  find_program(BREVORA_GLSLC glslc REQUIRED)
  execute_process(COMMAND "${BREVORA_GLSLC}" --version OUTPUT_VARIABLE _glslc_version COMMAND_ERROR_IS_FATAL ANY)
  string(SHA256 BREVORA_GLSLC_ID "${BREVORA_GLSLC}\n${_glslc_version}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/glslc_cached.sh.in" "${CMAKE_BINARY_DIR}/glslc-cached" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(Vulkan_GLSLC_EXECUTABLE "${CMAKE_BINARY_DIR}/glslc-cached" CACHE FILEPATH "" FORCE)
elseif(Vulkan_GLSLC_EXECUTABLE STREQUAL "${CMAKE_BINARY_DIR}/glslc-cached")
  unset(Vulkan_GLSLC_EXECUTABLE CACHE)
endif()
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
# llamafile's tiled matrix kernels for F32 and F16: the speaker network's convolutions are
# matrix products of that kind (a 3.5 s embedding 0.41 CPU-s instead of 1.0, engine_bench).
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)

# Inference stays optimised even in a Debug (sanitizer) build: only our own code is instrumented.
set(_saved_c_debug "${CMAKE_C_FLAGS_DEBUG}")
set(_saved_cxx_debug "${CMAKE_CXX_FLAGS_DEBUG}")
set(CMAKE_C_FLAGS_DEBUG "-O2 -g0 -DNDEBUG")
set(CMAKE_CXX_FLAGS_DEBUG "-O2 -g0 -DNDEBUG")
# ThreadSanitizer must see ggml's own synchronisation: instrument it too, without OpenMP
# (libgomp is not instrumented).
if(BREVORA_SANITIZER STREQUAL "thread")
  string(APPEND CMAKE_C_FLAGS_DEBUG " -fsanitize=thread")
  string(APPEND CMAKE_CXX_FLAGS_DEBUG " -fsanitize=thread")
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
endif()
add_subdirectory("${WHISPER_SOURCE_DIR}" whisper.cpp)
# whisper.cpp's own command-line tools on the same libraries: the quality suite's offline runs and
# its model quantiser. Only these four of the examples are built.
list(APPEND CMAKE_MODULE_PATH "${WHISPER_SOURCE_DIR}/cmake")
add_subdirectory("${WHISPER_SOURCE_DIR}/examples" whisper.cpp/examples EXCLUDE_FROM_ALL)
add_custom_target(whisper_tools ALL DEPENDS whisper-cli whisper-quantize parakeet-cli parakeet-quantize)
set(CMAKE_C_FLAGS_DEBUG "${_saved_c_debug}")
set(CMAKE_CXX_FLAGS_DEBUG "${_saved_cxx_debug}")
