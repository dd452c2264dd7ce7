# Installs the build folder BUILD into a fresh PREFIX (nothing left of an
# earlier run, so a file dropped from the install rules is gone).
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} COMMAND_ERROR_IS_FATAL ANY)
