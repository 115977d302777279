find_package(PkgConfig REQUIRED)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
target_link_libraries(trelk_os PUBLIC PkgConfig::MNL)
target_link_libraries(trelk_os PUBLIC ${CMAKE_DL_LIBS})
