# The suite's version: the project version plus the git commit the build was made from
# (e.g. "0.9.0+g1a2b3c4", "+dirty" when the tree had changes). Every program prints it for
# --version through the ZirVersion target's header "ZirVersion.h":
#   ZIR_VERSION_STRING  the full text
#   ZIR_PROJECT_VERSION the project version alone
# The header is regenerated at every build, so a new commit shows without reconfiguring.
set(ZIR_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(zir_version_header
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${ZIR_VERSION_DIR}/ZirVersion.h
          -DPROJECT_VERSION=${PROJECT_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${ZIR_VERSION_DIR}/ZirVersion.h
  COMMENT "Version header"
  VERBATIM)
add_library(ZirVersion INTERFACE)
target_include_directories(ZirVersion INTERFACE ${ZIR_VERSION_DIR})
add_dependencies(ZirVersion zir_version_header)
