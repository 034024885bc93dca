# Cross-build for 64-bit Windows with Debian's mingw-w64 (packages g++-mingw-w64-x86-64-posix,
# wine, wine64). Programs built here run under Wine, which is also the emulator ctest uses:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_FIND_ROOT_PATH=<googletest prefix> -DTARNWICK_GAMEPAD=OFF
# scripts/test-windows does all of it, GoogleTest and the Wine prefix included.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The POSIX thread model: the plain x86_64-w64-mingw32-g++ is the win32 model, whose libstdc++ has
# no std::mutex or std::thread.
set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Everything static: a program or DLL needs no libstdc++-6.dll, libgcc_s or libwinpthread-1.dll
# beside it, neither under Wine nor on a user's machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Boost and RapidJSON are header-only for us and the same for every target system, so the host's
# copies serve. They come through a folder that holds nothing but links to those two header trees,
# plus package configurations for find_package(... CONFIG): putting /usr/include itself on the
# include path would let glibc's headers shadow mingw's.
get_property(MINGW_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT MINGW_IN_TRY_COMPILE)
    set(MINGW_HOST_HEADERS "${CMAKE_BINARY_DIR}/mingw-w64-host-headers")
    file(MAKE_DIRECTORY "${MINGW_HOST_HEADERS}/include")
    foreach(tree boost rapidjson)
        if(NOT EXISTS "/usr/include/${tree}")
            message(FATAL_ERROR "/usr/include/${tree} is missing: run scripts/setup")
        endif()
        file(CREATE_LINK "/usr/include/${tree}" "${MINGW_HOST_HEADERS}/include/${tree}" SYMBOLIC)
    endforeach()

    file(STRINGS "/usr/include/boost/version.hpp" boost_version_line
        REGEX "^#define BOOST_VERSION [0-9]+$")
    string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+)$" "\\1" boost_number
        "${boost_version_line}")
    math(EXPR boost_major "${boost_number} / 100000")
    math(EXPR boost_minor "${boost_number} / 100 % 1000")
    math(EXPR boost_patch "${boost_number} % 100")
    set(boost_version "${boost_major}.${boost_minor}.${boost_patch}")
    set(boost_config_dir "${MINGW_HOST_HEADERS}/lib/cmake/Boost-${boost_version}")
    file(WRITE "${boost_config_dir}/BoostConfig.cmake" "\
# Boost's headers only, for the mingw-w64 cross-build.
set(Boost_VERSION ${boost_version})
set(Boost_INCLUDE_DIRS \"${MINGW_HOST_HEADERS}/include\")
if(NOT TARGET Boost::headers)
    add_library(Boost::headers INTERFACE IMPORTED)
    set_target_properties(Boost::headers PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES \"${MINGW_HOST_HEADERS}/include\")
    add_library(Boost::boost ALIAS Boost::headers)
endif()
")
    file(WRITE "${boost_config_dir}/BoostConfigVersion.cmake" "\
set(PACKAGE_VERSION ${boost_version})
set(PACKAGE_VERSION_COMPATIBLE TRUE)
if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
elseif(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
endif()
")
    file(WRITE "${MINGW_HOST_HEADERS}/lib/cmake/RapidJSON/RapidJSONConfig.cmake" "\
# RapidJSON's headers only, for the mingw-w64 cross-build.
set(RAPIDJSON_INCLUDE_DIRS \"${MINGW_HOST_HEADERS}/include\")
")
    list(APPEND CMAKE_FIND_ROOT_PATH "${MINGW_HOST_HEADERS}")
endif()

# Libraries, headers and packages only from the mingw sysroot and the folders above (plus any
# prefix given with -DCMAKE_FIND_ROOT_PATH, such as GoogleTest's); programs from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, gtest_discover_tests and add_test run Windows programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# GoogleTest lists a test program's cases when ctest runs, not right after linking, so building
# never starts Wine and needs no Wine prefix.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
