# The prelude scripts stay plain script files in script/prelude/; each is
# written as a list of its bytes that script/prelude/PreludeScripts.cpp
# includes. An edited script makes the next build configure again.
set(BWK_PRELUDE_DIR "${CMAKE_SOURCE_DIR}/Source/code/Server/Server/script/prelude")
set(BWK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")

foreach(name exports.lua timer.lua exports.js timer.js exports.nut timer.nut)
  set(script "${BWK_PRELUDE_DIR}/${name}")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${script}")
  file(READ "${script}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(CONFIGURE OUTPUT "${BWK_GENERATED_DIR}/script/prelude/${name}.inc" CONTENT "${bytes}\n" @ONLY)
endforeach()

target_include_directories(bwk_deps INTERFACE "${BWK_GENERATED_DIR}")
