# The logger's back ends: a target of their own above the platform layer (see src/CMakeLists.txt).
target_sources(logger_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/details/file_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/details/file_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/details/zip_compressor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/details/archiving.cpp
)
target_sources(logger_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/details/file_logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/details/history_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/details/log_file_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/details/logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/details/logger_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/details/logger_settings.cpp
)
