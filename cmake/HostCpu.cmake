# ggml's instruction-set options set to what this machine's CPU has: the one CPU module of a build
# for this machine. (ggml refuses -march=native for a module, whose load-time check must know the
# features it was built with.)
function(brevora_ggml_host_cpu_options)
  file(STRINGS /proc/cpuinfo flags_line REGEX "^flags" LIMIT_COUNT 1)
  string(REGEX REPLACE "^flags[ \t]*:[ \t]*" "" flags "${flags_line}")
  string(REPLACE " " ";" flags "${flags}")
  # option:cpu flags it needs, as /proc/cpuinfo spells them
  foreach(rule "SSE42:sse4_2" "AVX:avx" "AVX2:avx2" "BMI2:bmi2" "FMA:fma" "F16C:f16c" "AVX_VNNI:avx_vnni"
      "AVX512:avx512f,avx512cd,avx512vl,avx512dq,avx512bw" "AVX512_VBMI:avx512vbmi" "AVX512_VNNI:avx512_vnni"
      "AVX512_BF16:avx512_bf16" "AMX_TILE:amx_tile" "AMX_INT8:amx_int8" "AMX_BF16:amx_bf16")
    string(REPLACE ":" ";" rule "${rule}")
    list(GET rule 0 option)
    list(GET rule 1 needed)
    string(REPLACE "," ";" needed "${needed}")
    set(present ON)
    foreach(flag ${needed})
      if(NOT flag IN_LIST flags)
        set(present OFF)
      endif()
    endforeach()
    set(GGML_${option} ${present} CACHE BOOL "" FORCE)
    if(present)
      list(APPEND found ${option})
    endif()
  endforeach()
  message(STATUS "ggml CPU module for this machine: ${found}")
endfunction()
