# Every C++ source under src/velk_tools is the extension module of the same
# dotted path: src/velk_tools/mcp/client/session.cpp -> velk_tools.mcp.client.session.
file(GLOB_RECURSE VELK_MODULE_SOURCES CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}/src"
     "${CMAKE_SOURCE_DIR}/src/velk_tools/*.cpp")
foreach(src ${VELK_MODULE_SOURCES})
  string(REGEX REPLACE "\\.cpp$" "" rel "${src}")
  string(REPLACE "/" "." dotted "${rel}")
  velk_module(${dotted})
endforeach()
