# Third-party libraries, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(bson-1.0 REQUIRED)
find_package(mongoc-1.0 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
if(KOVA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KOVA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Beast and Asio are slow to compile: only targets that link this use them. Their functions that
# are not templates (TLS included) are compiled once, in boost_*.cpp (a unit per library, so that
# none is slow alone); the definitions that ask for that must be the same in every unit that
# includes either, so such a unit's target links kova_boost, privately where no public header of
# it needs Asio or Beast.
add_library(kova_boost STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_asio.cpp ${CMAKE_CURRENT_LIST_DIR}/boost_asio_ssl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boost_beast.cpp)
target_link_libraries(kova_boost PUBLIC Boost::headers Boost::json Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(kova_boost PUBLIC
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
kova_heavy(kova_boost)
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
