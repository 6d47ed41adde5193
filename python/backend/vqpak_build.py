"""Build backend for `pip install .`: compiles the extension together with
the library's own sources and packs a wheel, with nothing beyond the
interpreter it runs in and a C++ compiler.

Why not setuptools: pip builds in an isolated environment and fetches the
backend's requirements from the package index, so a setuptools backend
needs the network or --no-build-isolation; and setuptools before 70 makes
wheels only through the separate `wheel` package, which a fresh pyenv
interpreter lacks.  This backend requires nothing, so `pip install .`
works offline, isolated or not, on any interpreter the module supports.

The version, the library's source list and the extension's sources are
read from the CMake files, which stay their one home.  Config setting
`jobs` (pip -C jobs=N) sets the parallel compiles; the default is every
core the process may use.
"""

import base64
import concurrent.futures
import hashlib
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "vqpak"


def _read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def version():
    found = re.search(r"project\(\s*vqpak\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", _read("CMakeLists.txt"))
    if not found:
        raise RuntimeError("CMakeLists.txt: no project(vqpak VERSION x.y.z)")
    return found.groups()


def _cmake_list(text, opening, where):
    # The words of a CMake call or set() that opens with `opening`, up to
    # its closing parenthesis, without the comments.
    start = text.find(opening)
    if start < 0:
        raise RuntimeError(f"{where}: no {opening!r}")
    body = text[start + len(opening) : text.index(")", start)]
    return [w for line in body.splitlines() for w in line.split("#", 1)[0].split()]


def sources():
    lib = _cmake_list(_read("lib", "CMakeLists.txt"), "set(VQPAK_LIB_SOURCES", "lib/CMakeLists.txt")
    ext = _cmake_list(_read("python", "CMakeLists.txt"), "Python3_add_library(_vqpak", "python/CMakeLists.txt")
    ext = [w for w in ext if w.endswith(".cpp")]
    return [os.path.join("lib", s) for s in lib] + [os.path.join("python", s) for s in ext]


def metadata_text():
    text = _read("python", "METADATA.in")
    return text.replace("@VQPAK_VERSION@", ".".join(version()))


def _tag():
    impl = sys.implementation.name
    short = {"cpython": "cp"}.get(impl, impl)
    interpreter = f"{short}{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{interpreter}-{interpreter}-{platform}"


def _jobs(config_settings):
    jobs = (config_settings or {}).get("jobs")
    if jobs:
        return max(1, int(jobs))
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _compiler():
    # CXX from the environment first, as any build honours it; else the
    # compiler the interpreter was built with.
    cxx = os.environ.get("CXX") or sysconfig.get_config_var("CXX") or "c++"
    return shlex.split(cxx)


def _build_extension(workdir, config_settings):
    major, minor, patch = version()
    cxx = _compiler()
    flags = ["-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-pthread",
             "-fvisibility=hidden", "-fvisibility-inlines-hidden",
             "-I" + os.path.join(ROOT, "lib"), "-I" + os.path.join(ROOT, "python", "src"),
             "-I" + sysconfig.get_paths()["include"]]
    flags += shlex.split(os.environ.get("CXXFLAGS", ""))
    library_flags = ["-DVQ_BUILDING_LIBRARY", f"-DVQPAK_BUILD_VERSION_MAJOR={major}",
                     f"-DVQPAK_BUILD_VERSION_MINOR={minor}", f"-DVQPAK_BUILD_VERSION_PATCH={patch}"]

    def compile_one(i_src):
        i, src = i_src
        obj = os.path.join(workdir, f"{i:03d}.o")
        extra = library_flags if src.startswith("lib" + os.sep) else []
        cmd = cxx + flags + extra + ["-c", os.path.join(ROOT, src), "-o", obj]
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"compiling {src} failed:\n{shlex.join(cmd)}\n{done.stderr}")
        return obj

    with concurrent.futures.ThreadPoolExecutor(_jobs(config_settings)) as pool:
        objects = list(pool.map(compile_one, enumerate(sources())))
    out = os.path.join(workdir, "_vqpak" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = cxx + ["-shared", "-pthread"] + objects + ["-o", out]
    cmd += shlex.split(os.environ.get("LDFLAGS", ""))
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"linking the extension failed:\n{shlex.join(cmd)}\n{done.stderr}")
    return out


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


# ---- PEP 517 hooks ------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = f"{NAME}-{'.'.join(version())}.dist-info"
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    with open(os.path.join(metadata_directory, info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata_text())
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    full_version = ".".join(version())
    tag = _tag()
    info = f"{NAME}-{full_version}.dist-info"
    wheel_name = f"{NAME}-{full_version}-{tag}.whl"
    package = os.path.join(ROOT, "python", NAME)
    with tempfile.TemporaryDirectory() as workdir:
        extension = _build_extension(workdir, config_settings)
        files = []
        for name in sorted(os.listdir(package)):
            if name.endswith(".py"):
                with open(os.path.join(package, name), "rb") as f:
                    files.append((f"{NAME}/{name}", f.read()))
        with open(extension, "rb") as f:
            files.append((f"{NAME}/{os.path.basename(extension)}", f.read()))
        files.append((f"{info}/METADATA", metadata_text().encode()))
        wheel = (f"Wheel-Version: 1.0\nGenerator: vqpak_build\nRoot-Is-Purelib: false\n"
                 f"Tag: {tag}\n")
        files.append((f"{info}/WHEEL", wheel.encode()))
        record = [_record_line(name, data) for name, data in files] + [f"{info}/RECORD,,"]
        files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
        path = os.path.join(wheel_directory, wheel_name)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as whl:
            for name, data in files:
                whl.writestr(name, data)
    return wheel_name
