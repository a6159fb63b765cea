# Installs into a scratch prefix and builds a C client against the
# installed library through pkg-config and through find_package.
if(ZELVO_SANITIZE)
  return()  # packaging is checked in the plain build; sanitized libraries need their runtime first
endif()
add_test(NAME packaging.install_and_consume
  COMMAND ${CMAKE_COMMAND} -E env bash ${CMAKE_CURRENT_LIST_DIR}/consume.sh
          ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_C_COMPILER} ${CMAKE_COMMAND})
set_tests_properties(packaging.install_and_consume PROPERTIES TIMEOUT 300)

# A two-process client built from the installed header alone exchanges one
# message (skipped while an operation it needs is not built).
add_test(NAME packaging.exchange_one_message
  COMMAND ${CMAKE_COMMAND} -E env bash ${CMAKE_CURRENT_LIST_DIR}/exchange.sh
          ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_C_COMPILER} ${CMAKE_COMMAND})
set_tests_properties(packaging.exchange_one_message PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# The README's first client, taken out of README.md: built against the
# install with the rpath of the pkg-config file, it connects and sends
# where lo is at 65535 and is refused where lo keeps its stock MTU.
add_test(NAME packaging.readme_first_client
  COMMAND ${CMAKE_COMMAND} -E env bash ${CMAKE_CURRENT_LIST_DIR}/first_client.sh
          ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_C_COMPILER} ${CMAKE_COMMAND})
set_tests_properties(packaging.readme_first_client PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
