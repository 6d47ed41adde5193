# Installs the python component into staging roots (DESTDIR) and imports
# each installed copy, with the build tree kept off the path, to show that
# what `cmake --install` lays down is complete and lands where expected.
#
# -D variables: CMAKE_COMMAND, BUILD_DIR, STAGE, PYTHON, ENV (the test
# environment as a list of NAME=VALUE; its PYTHONPATH is dropped),
# SITE_CONFIGURED (where an install with the configured prefix puts the
# package), OTHER_PREFIX and SITE_OTHER (the same for another prefix).
file(REMOVE_RECURSE ${STAGE})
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
import importlib.metadata
meta = importlib.metadata.distribution("vqpak")
if meta.version != vqpak.__version__ or not str(meta.locate_file("")).startswith(site):
    sys.exit(f"metadata: version {meta.version} at {meta.locate_file('')}")
print("installed module OK:", vqpak.__file__)
]=])

function(install_and_probe root site)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --component python ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install of the python component failed:\n${log}")
  endif()
  set(dir ${root}${site})
  foreach(f __init__.py _file.py)
    if(NOT EXISTS ${dir}/vqpak/${f})
      message(FATAL_ERROR "not installed: ${dir}/vqpak/${f}\n${log}")
    endif()
  endforeach()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${ENV} ${PYTHON} -I -B ${STAGE}/probe.py ${dir}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message(STATUS "${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed module does not work")
  endif()
endfunction()

install_and_probe(${STAGE}/configured "${SITE_CONFIGURED}")
install_and_probe(${STAGE}/other "${SITE_OTHER}" --prefix ${OTHER_PREFIX})
