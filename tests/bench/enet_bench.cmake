# Benchmark of the server's ENet transport against the real ENet library; libenet
# is linked into this program only, never into the server.
pkg_check_modules(LIBENET IMPORTED_TARGET libenet)
if(LIBENET_FOUND)
  add_executable(bwk-enet-bench
    "${CMAKE_CURRENT_LIST_DIR}/EnetBench.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/EnetBenchOwnServer.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/EnetBenchAllocations.cpp")
  target_link_libraries(bwk-enet-bench PRIVATE bwk_objects PkgConfig::LIBENET)
  # One source speaks libenet, the others the server's own host: their
  # declarations of the same names must never meet in one unit.
  set_target_properties(bwk-enet-bench PROPERTIES UNITY_BUILD OFF)
else()
  message(STATUS "libenet not found: the ENet benchmark is not built")
endif()
