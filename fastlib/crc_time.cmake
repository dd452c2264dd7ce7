# CRC-32 update (both calling forms) and broken-down UTC time to seconds.
# Crc32Tables is generated with the constant pool it follows (glue64/).
target_sources(kzo_fastlib PRIVATE
  crc32.S
  utc_time.cpp)
