find_package(PkgConfig REQUIRED)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
target_link_libraries(trelk_os PUBLIC PkgConfig::MNL)
target_link_libraries(trelk_os PUBLIC ${CMAKE_DL_LIBS})
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(trelk_os PUBLIC PkgConfig::CURL)

# Crypto for the updater's signature check (and the rest of the program).
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
target_link_libraries(trelk_core PUBLIC PkgConfig::GCRYPT)

# GIO's D-Bus client (the game mode daemon). The desktop's GTK and WebKitGTK are
# not linked here: they live in trelk-desktop.so (cmake/desktop_linux.cmake).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(trelk_os PUBLIC PkgConfig::GIO)

# The network monitor's kernel programs: built by clang for the BPF target,
# embedded into the executable, loaded by libbpf at run time.
find_program(TRELK_CLANG clang REQUIRED)
pkg_check_modules(BPF REQUIRED IMPORTED_TARGET libbpf)
# trelk_bpf_object(NAME SYMBOL): src/platform/linux/bpf/NAME.bpf.c compiled and
# embedded as the byte array SYMBOL.
function(trelk_bpf_object name symbol)
  set(src ${CMAKE_SOURCE_DIR}/src/platform/linux/bpf/${name}.bpf.c)
  set(obj ${CMAKE_BINARY_DIR}/${name}.bpf.o)
  set(cpp ${CMAKE_BINARY_DIR}/${name}_bpf_object.cpp)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${TRELK_CLANG} -O2 -g -target bpf -Wall -Werror
      -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -c ${src} -o ${obj}
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/src/platform/linux/game_mark.h VERBATIM)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${obj} -DOUT=${cpp} -DNAME=${symbol}
      -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    DEPENDS ${obj} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake VERBATIM)
  target_sources(trelk_os PRIVATE ${cpp})
endfunction()
trelk_bpf_object(netmon kNetmonBpf)
# The per-game socket mark (trelk run).
trelk_bpf_object(pergame kPergameBpf)
target_link_libraries(trelk_os PUBLIC PkgConfig::BPF)
