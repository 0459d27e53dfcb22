# yaml-cpp for the arm64 cross build (found through yaml-cpp_DIR, which
# cmake/toolchain-aarch64-linux-gnu.cmake points here).
#
# Debian 12's libyaml-cpp-dev is not "Multi-Arch: same": its arm64 package
# cannot be installed beside the amd64 one, and asking apt for it removes the
# amd64 one that the native build needs. The cross build therefore takes the
# headers of the amd64 package (/usr/include/yaml-cpp, the same for every
# architecture) and links the arm64 shared library of libyaml-cpp0.7:arm64
# (which is "Multi-Arch: same") by its file name; the program then needs
# libyaml-cpp.so.0.7 as with the package's own configuration.
set(yaml-cpp_VERSION 0.7.0)
if(NOT TARGET yaml-cpp)
  find_library(VORLAP_YAML_CPP_LIBRARY NAMES libyaml-cpp.so.0.7
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(VORLAP_YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT VORLAP_YAML_CPP_LIBRARY OR NOT VORLAP_YAML_CPP_INCLUDE_DIR)
    set(yaml-cpp_FOUND FALSE)
    set(yaml-cpp_NOT_FOUND_MESSAGE
      "needs /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libyaml-cpp.so.0.7 (libyaml-cpp0.7:arm64) and /usr/include/yaml-cpp (libyaml-cpp-dev): scripts/deps.sh arm64")
    return()
  endif()
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION ${VORLAP_YAML_CPP_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${VORLAP_YAML_CPP_INCLUDE_DIR})
endif()
set(yaml-cpp_FOUND TRUE)
