# Libraries from Debian packages; scripts/setup installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)
add_library(lu_utfcpp INTERFACE)
target_include_directories(lu_utfcpp INTERFACE ${UTFCPP_INCLUDE_DIR})
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
find_package(Boost REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# sd-bus and sd-login: logind (idle inhibitor, seats) and the private test bus.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
# SimpleIni is used header-only: Debian's header keeps the template bodies
# behind SI_IMPLEMENTATION (its shared library is an ICU build we do not
# need), and the optional wide-character conversion is not used.
find_path(SIMPLEINI_INCLUDE_DIR SimpleIni.h REQUIRED)
add_library(lu_simpleini INTERFACE)
target_include_directories(lu_simpleini INTERFACE ${SIMPLEINI_INCLUDE_DIR})
target_compile_definitions(lu_simpleini INTERFACE SI_IMPLEMENTATION SI_NO_CONVERSION)
# Device discovery and probing for the os/ layer.
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
