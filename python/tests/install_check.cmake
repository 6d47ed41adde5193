# Installs the python component into a staging root (DESTDIR) and imports
# the installed copy, with the build tree kept off the path, to show that
# what `cmake --install --component python` lays down is complete.
#
# -D variables: CMAKE_COMMAND, BUILD_DIR, STAGE, SITEDIR, PYTHON, ENV (the
# test environment as a list of NAME=VALUE; its PYTHONPATH is replaced).
file(REMOVE_RECURSE ${STAGE})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE}
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --component python
  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install of the python component failed:\n${log}")
endif()

set(site ${STAGE}${SITEDIR})
foreach(f __init__.py _file.py)
  if(NOT EXISTS ${site}/vqpak/${f})
    message(FATAL_ERROR "not installed: ${site}/vqpak/${f}")
  endif()
endforeach()

list(FILTER ENV EXCLUDE REGEX "^PYTHONPATH=")
# -I keeps the environment and the script's folder off sys.path; the probe
# puts only the staged site directory in front.
file(WRITE ${STAGE}/probe.py [=[
import sys
site = sys.argv[1]
sys.path.insert(0, site)
import vqpak
if not vqpak.__file__.startswith(site):
    sys.exit("imported from " + vqpak.__file__)
if vqpak.decompress(vqpak.compress(b"installed" * 99)) != b"installed" * 99:
    sys.exit("round trip failed")
print("installed module OK:", vqpak.__file__)
]=])
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${ENV} ${PYTHON} -I ${STAGE}/probe.py ${site}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message(STATUS "${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed module does not work")
endif()
