# CRC-32 update (both calling forms) and broken-down UTC time to seconds.
# Crc32Tables is generated with the constant pool it follows (glue64/).
list(APPEND KZO_LIBRARY_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/crc32.S
  ${CMAKE_CURRENT_SOURCE_DIR}/utc_time.cpp)
