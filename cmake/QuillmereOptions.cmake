# Build settings shared by every target of the project.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Warnings apply to our own targets only (never exported to consumers).
add_library(quillmere_warnings INTERFACE)
target_compile_options(quillmere_warnings INTERFACE -Wall -Wextra $<$<BOOL:${QUILLMERE_WERROR}>:-Werror>)
# g++ 12 reports false overruns and overlaps inside libstdc++ (vector::insert, string append) at -O3.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quillmere_warnings INTERFACE -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()

# Coverage instrumentation everywhere; only the fuzz targets link the fuzzer's main.
if(QUILLMERE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(QUILLMERE_SANITIZE)
  # g++ 12 rejects the fences inside Asio under TSan (-Wtsan); the fences are correct, TSan just cannot see them.
  if(QUILLMERE_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  # With sanitizers g++ 12 sees Asio's coroutine frames freed by their own operator delete and reports a
  # mismatch that is not there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-mismatched-new-delete)
  endif()
  add_compile_options(-fsanitize=${QUILLMERE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLMERE_SANITIZE})
endif()

# quillmere_layer(NAME SOURCES... DEPS ...): one library target per folder, included as <folder/header.hpp>.
function(quillmere_layer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quillmere_${name} ${ARG_SOURCES})
  add_library(quillmere::${name} ALIAS quillmere_${name})
  target_include_directories(quillmere_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                                      $<INSTALL_INTERFACE:include/quillmere>)
  target_link_libraries(quillmere_${name} PUBLIC ${ARG_DEPS} PRIVATE $<BUILD_INTERFACE:quillmere_warnings>)
  # Installed as quillmere::<name>, the same name the build tree uses.
  set_target_properties(quillmere_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON EXPORT_NAME ${name})
endfunction()
