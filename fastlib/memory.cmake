# Memory and string routines: narrow (32-bit) and wide (64-bit) forms.
list(APPEND KZO_LIBRARY_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/pc_thunks.S
  ${CMAKE_CURRENT_SOURCE_DIR}/compare.S
  ${CMAKE_CURRENT_SOURCE_DIR}/copy32.S
  ${CMAKE_CURRENT_SOURCE_DIR}/copy64.S
  ${CMAKE_CURRENT_SOURCE_DIR}/fill.S
  ${CMAKE_CURRENT_SOURCE_DIR}/strcopy.S)
