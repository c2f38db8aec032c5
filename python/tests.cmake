# The Python package's tests, run by CTest with the project's venv
# (scripts/python-venv.sh); skipped with a message when the venv is missing.
# Left out of sanitizer trees: the package in the venv is not instrumented.
set(ELM_PYTHON_VENV "${PROJECT_SOURCE_DIR}/.venv" CACHE PATH "The venv holding elm-hsi for the Python tests")
if(ELM_SANITIZE)
  message(STATUS "Python tests left out of the sanitizer build")
else()
  if(NOT EXISTS "${ELM_PYTHON_VENV}/bin/python")
    message(STATUS "python_tests will be skipped: no venv at ${ELM_PYTHON_VENV} (run scripts/python-venv.sh)")
  endif()
  add_test(NAME python_tests COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run-tests.sh ${ELM_PYTHON_VENV})
  set_tests_properties(python_tests PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 900
    ENVIRONMENT "ELM_TOOLS_DIR=${PROJECT_BINARY_DIR}/bin")
endif()
