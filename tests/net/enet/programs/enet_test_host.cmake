# The test suite's ENet host: the server's transport on a given address, driven
# over standard input and output by the end-to-end tests.
add_executable(bwk-enet-test-host "${CMAKE_CURRENT_LIST_DIR}/EnetTestHost.cpp")
target_link_libraries(bwk-enet-test-host PRIVATE bwk_objects)
