# Finds the interpreter and pybind11 for the Python module and sets CHD_BUILD_PYTHON.
#
# Debian's pybind11 and pytest belong to /usr/bin/python3; an interpreter earlier on PATH (pyenv)
# would have neither, so that one is taken unless Python3_EXECUTABLE names another (pip passes
# the interpreter it builds for).
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter of the Python module")
endif()

# Under the sanitizers the module's tests run with the sanitizer runtimes preloaded into the
# interpreter (python/CMakeLists.txt), which GCC's runtimes allow; the fuzz build is clang's.
set(chd_python_default OFF)
if(PROJECT_IS_TOP_LEVEL AND NOT CHD_FUZZ AND (NOT CHD_SANITIZE OR CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  find_package(Python3 3.8 QUIET COMPONENTS Interpreter Development.Module)
  if(Python3_FOUND)
    set(PYBIND11_FINDPYTHON ON)
    find_package(pybind11 2.10 CONFIG QUIET)
    if(pybind11_FOUND)
      set(chd_python_default ON)
    endif()
  endif()
endif()
option(CHD_BUILD_PYTHON "Build the Python module chd (needs pybind11)" ${chd_python_default})

if(CHD_BUILD_PYTHON)
  if(NOT pybind11_FOUND)
    find_package(Python3 3.8 REQUIRED COMPONENTS Interpreter Development.Module)
    set(PYBIND11_FINDPYTHON ON)
    find_package(pybind11 2.10 CONFIG REQUIRED)
  endif()
  # The module links the static libraries into a shared object.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
