# Every library the server links, gathered behind one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tinyxml2 REQUIRED)
find_package(TBB REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(msgpack REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

set(BWK_PREFIX "${BWK_DEPS}/prefix")
foreach(stamp quickjs squirrel cpr)
  if(NOT EXISTS "${BWK_PREFIX}/stamps/${stamp}")
    message(FATAL_ERROR "The source-built libraries are missing: run scripts/setup.sh first.")
  endif()
endforeach()

# The set-up patches the Lua sources so that the budget hook also watches
# finalizers and the libraries' long loops; an unpatched tree would build a
# server whose budgets a script can escape.
file(STRINGS "${BWK_DEPS}/src/lua/src/lua.h" BWK_LUA_PATCHED REGEX "lua_pollhook")
if(NOT BWK_LUA_PATCHED)
  message(FATAL_ERROR "The Lua sources are not patched: run scripts/setup.sh again.")
endif()

# Lua is compiled as C++ so that script errors unwind C++ destructors.
file(GLOB BWK_LUA_SOURCES "${BWK_DEPS}/src/lua/src/*.c")
list(REMOVE_ITEM BWK_LUA_SOURCES "${BWK_DEPS}/src/lua/src/lua.c" "${BWK_DEPS}/src/lua/src/luac.c")
set_source_files_properties(${BWK_LUA_SOURCES} PROPERTIES LANGUAGE CXX)
add_library(bwk_lua STATIC ${BWK_LUA_SOURCES})
# Yields leave by a long jump, errors by exceptions (the header says why).
set_source_files_properties("${BWK_DEPS}/src/lua/src/ldo.c" PROPERTIES COMPILE_OPTIONS
  "-include;${CMAKE_SOURCE_DIR}/Source/code/Server/Server/script/LuaThrow.h")
target_compile_definitions(bwk_lua PUBLIC LUA_USE_LINUX)
target_compile_options(bwk_lua PRIVATE -w)
target_include_directories(bwk_lua SYSTEM PUBLIC "${BWK_DEPS}/src/lua/src")
target_link_libraries(bwk_lua PUBLIC ${CMAKE_DL_LIBS} m)
# Lua's sources keep file-level names and macros of their own.
set_target_properties(bwk_lua PROPERTIES UNITY_BUILD OFF)

# A sanitized tree compiles QuickJS and Squirrel from the patched sources with
# the server's own flags, as every tree compiles Lua, so that the sanitizers
# see inside the engines too; the other trees link the libraries that the
# set-up built with each library's own build.
if(BWK_SANITIZE)
  set(BWK_QUICKJS_DIR "${BWK_DEPS}/src/quickjs")
  file(STRINGS "${BWK_QUICKJS_DIR}/VERSION" BWK_QUICKJS_VERSION LIMIT_COUNT 1)
  add_library(bwk_quickjs STATIC)
  foreach(unit quickjs dtoa libregexp libunicode cutils quickjs-libc)
    target_sources(bwk_quickjs PRIVATE "${BWK_QUICKJS_DIR}/${unit}.c")
  endforeach()
  target_compile_definitions(bwk_quickjs PRIVATE _GNU_SOURCE "CONFIG_VERSION=\"${BWK_QUICKJS_VERSION}\"")
  # Its own build's flags: QuickJS counts on signed overflow wrapping.
  target_compile_options(bwk_quickjs PRIVATE -fwrapv -w)
  target_include_directories(bwk_quickjs SYSTEM INTERFACE "${BWK_QUICKJS_DIR}")

  set(BWK_SQUIRREL_DIR "${BWK_DEPS}/src/squirrel")
  file(GLOB BWK_SQUIRREL_CORE_SOURCES "${BWK_SQUIRREL_DIR}/squirrel/*.cpp")
  file(GLOB BWK_SQUIRREL_SOURCES "${BWK_SQUIRREL_DIR}/sqstdlib/*.cpp")
  add_library(bwk_squirrel_core STATIC ${BWK_SQUIRREL_CORE_SOURCES})
  add_library(bwk_squirrel STATIC ${BWK_SQUIRREL_SOURCES})
  foreach(target bwk_squirrel_core bwk_squirrel)
    target_include_directories(${target} PRIVATE "${BWK_SQUIRREL_DIR}/include")
    # The server provides the memory functions (script/SquirrelMemory.cpp).
    target_compile_definitions(${target} PRIVATE SQ_EXCLUDE_DEFAULT_MEMFUNCTIONS PUBLIC _SQ64)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-strict-aliasing -w)
    # Squirrel's sources keep file-level names and macros of their own, among
    # them a macro `type` that the C++20 library headers do not survive.
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF CXX_STANDARD 11)
  endforeach()
  target_include_directories(bwk_squirrel SYSTEM INTERFACE "${BWK_SQUIRREL_DIR}/include")
  set_target_properties(bwk_quickjs PROPERTIES UNITY_BUILD OFF)
else()
  add_library(bwk_quickjs STATIC IMPORTED)
  set_target_properties(bwk_quickjs PROPERTIES IMPORTED_LOCATION "${BWK_PREFIX}/lib/libquickjs.a")
  target_include_directories(bwk_quickjs SYSTEM INTERFACE "${BWK_PREFIX}/include/quickjs")

  add_library(bwk_squirrel STATIC IMPORTED)
  set_target_properties(bwk_squirrel PROPERTIES IMPORTED_LOCATION "${BWK_PREFIX}/lib/libsqstdlib_static.a")
  add_library(bwk_squirrel_core STATIC IMPORTED)
  set_target_properties(bwk_squirrel_core PROPERTIES IMPORTED_LOCATION "${BWK_PREFIX}/lib/libsquirrel_static.a")
  target_include_directories(bwk_squirrel SYSTEM INTERFACE "${BWK_PREFIX}/include/squirrel")
  target_compile_definitions(bwk_squirrel INTERFACE _SQ64)
endif()
target_link_libraries(bwk_quickjs INTERFACE m ${CMAKE_DL_LIBS} Threads::Threads)
target_link_libraries(bwk_squirrel INTERFACE bwk_squirrel_core)

add_library(bwk_cpr STATIC IMPORTED)
set_target_properties(bwk_cpr PROPERTIES IMPORTED_LOCATION "${BWK_PREFIX}/lib/libcpr.a")
target_include_directories(bwk_cpr SYSTEM INTERFACE "${BWK_PREFIX}/include")
target_link_libraries(bwk_cpr INTERFACE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

add_library(bwk_deps INTERFACE)
target_include_directories(bwk_deps SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
target_compile_definitions(bwk_deps INTERFACE MSGPACK_NO_BOOST)
target_link_libraries(bwk_deps INTERFACE
  spdlog::spdlog fmt::fmt tinyxml2::tinyxml2 TBB::tbb SQLite::SQLite3
  PkgConfig::CRYPTOPP PkgConfig::HTTPLIB PkgConfig::MARIADB
  msgpackc-cxx bwk_lua bwk_quickjs bwk_squirrel bwk_cpr Threads::Threads)

include("${CMAKE_CURRENT_LIST_DIR}/Prelude.cmake")
