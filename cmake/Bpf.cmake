# eBPF programs compiled at build time against the running kernel's type information (CO-RE)
# and embedded in the programs as libbpf skeletons. Packages: clang (BPF target), bpftool,
# libbpf-dev (scripts/install-deps.sh).
#
#   gardelin_bpf_skeleton(<target> <name> <source.bpf.c>)
#     compiles <source.bpf.c> to <name>.bpf.o, generates "<name>.skel.h" (the skeleton
#     `struct <name>` with <name>__open/__load/__attach/__destroy) in the build's bpf folder,
#     adds that folder to <target>'s include path, links <target> with libbpf and makes the
#     target build after the skeleton.
#
# GARDELIN_HAVE_BPF is ON when the build machine has all it takes (the tools and
# /sys/kernel/btf/vmlinux); otherwise no skeleton is made and code guarded by the compile
# definition GARDELIN_HAVE_BPF=1 reports the source as disabled at run time with what was
# missing (GARDELIN_BPF_MISSING).
set(GARDELIN_BPF_DIR ${CMAKE_BINARY_DIR}/bpf)
set(GARDELIN_BPF_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel type information the eBPF programs are compiled against")
find_program(GARDELIN_BPF_CLANG NAMES clang clang-14)
find_program(GARDELIN_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
find_program(GARDELIN_LLVM_STRIP NAMES llvm-strip llvm-strip-14)
pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)

set(GARDELIN_HAVE_BPF ON)
set(GARDELIN_BPF_MISSING "")
foreach(req GARDELIN_BPF_CLANG GARDELIN_BPFTOOL GARDELIN_LLVM_STRIP)
  if(NOT ${req})
    set(GARDELIN_HAVE_BPF OFF)
    string(APPEND GARDELIN_BPF_MISSING "${req} ")
  endif()
endforeach()
if(NOT LIBBPF_FOUND)
  set(GARDELIN_HAVE_BPF OFF)
  string(APPEND GARDELIN_BPF_MISSING "libbpf ")
endif()
if(NOT EXISTS ${GARDELIN_BPF_BTF})
  set(GARDELIN_HAVE_BPF OFF)
  string(APPEND GARDELIN_BPF_MISSING "${GARDELIN_BPF_BTF} ")
endif()
string(STRIP "${GARDELIN_BPF_MISSING}" GARDELIN_BPF_MISSING)
if(GARDELIN_HAVE_BPF)
  message(STATUS "eBPF programs: built against ${GARDELIN_BPF_BTF}")
else()
  message(WARNING "eBPF programs not built (missing: ${GARDELIN_BPF_MISSING}); the network and DNS feeds will report themselves disabled")
endif()

if(GARDELIN_HAVE_BPF)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    set(gardelin_bpf_arch x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(gardelin_bpf_arch arm64)
  else()
    set(gardelin_bpf_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  add_custom_command(OUTPUT ${GARDELIN_BPF_DIR}/vmlinux.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${GARDELIN_BPF_DIR}
    COMMAND ${GARDELIN_BPFTOOL} btf dump file ${GARDELIN_BPF_BTF} format c > ${GARDELIN_BPF_DIR}/vmlinux.h.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${GARDELIN_BPF_DIR}/vmlinux.h.tmp ${GARDELIN_BPF_DIR}/vmlinux.h
    COMMENT "Kernel types for the eBPF programs"
    VERBATIM)
  add_custom_target(gardelin_bpf_vmlinux DEPENDS ${GARDELIN_BPF_DIR}/vmlinux.h)
endif()

function(gardelin_bpf_skeleton target name source)
  if(NOT GARDELIN_HAVE_BPF)
    target_compile_definitions(${target} PRIVATE GARDELIN_HAVE_BPF=0 GARDELIN_BPF_MISSING="${GARDELIN_BPF_MISSING}")
    return()
  endif()
  get_filename_component(src ${source} ABSOLUTE)
  set(obj ${GARDELIN_BPF_DIR}/${name}.bpf.o)
  set(skel ${GARDELIN_BPF_DIR}/${name}.skel.h)
  # The programs' own flags: the sanitizer and coverage options of the C++ build never
  # reach the BPF target.
  add_custom_command(OUTPUT ${obj}
    COMMAND ${GARDELIN_BPF_CLANG} -O2 -g -target bpf -D__TARGET_ARCH_${gardelin_bpf_arch}
            -Wall -Werror -I${GARDELIN_BPF_DIR} -I${CMAKE_SOURCE_DIR} -MD -MT ${obj} -MF ${obj}.d
            -c ${src} -o ${obj}.tmp
    COMMAND ${GARDELIN_LLVM_STRIP} -g ${obj}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${obj}.tmp ${obj}
    DEPENDS ${src} ${GARDELIN_BPF_DIR}/vmlinux.h
    DEPFILE ${obj}.d
    COMMENT "eBPF program ${name}"
    VERBATIM)
  add_custom_command(OUTPUT ${skel}
    COMMAND ${GARDELIN_BPFTOOL} gen skeleton ${obj} name ${name} > ${skel}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${skel}.tmp ${skel}
    DEPENDS ${obj}
    COMMENT "eBPF skeleton ${name}"
    VERBATIM)
  add_custom_target(gardelin_bpf_${name} DEPENDS ${skel})
  add_dependencies(gardelin_bpf_${name} gardelin_bpf_vmlinux)
  add_dependencies(${target} gardelin_bpf_${name})
  target_include_directories(${target} PRIVATE ${GARDELIN_BPF_DIR})
  target_compile_definitions(${target} PRIVATE GARDELIN_HAVE_BPF=1)
  target_link_libraries(${target} PUBLIC PkgConfig::LIBBPF)
endfunction()
