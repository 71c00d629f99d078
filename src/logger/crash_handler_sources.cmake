# The crash handler: a target of its own above `common`, whose once-flag and path rule it uses
# (see src/CMakeLists.txt).
target_sources(crash_handler PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/details/crash_handler.cpp
)
