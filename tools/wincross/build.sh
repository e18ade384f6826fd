#!/bin/sh
# The package's Windows build, cross-compiled with mingw-w64: configure.win and
# src/Makevars.win run as R's Windows toolchain runs them, against stand-ins
# for what this machine lacks:
#   R for Windows  this R's headers with a Windows Rconfig.h, an import library
#                  of R.dll made from R.def, the Makeconf variables and the
#                  DLL rule of R's Windows build;
#   MS-MPI's SDK   an mpi.h of our own and an import library of msmpi.dll made
#                  from msmpi.def, under a path with spaces, parentheses and
#                  the installer's backslashes.
# The import libraries hold only what the .def files list, so a Windows branch
# that calls anything else (a POSIX function, say) fails the link.
#
#   build.sh OUTDIR
# installs the package, Velk.dll, VelkWorker64.exe and envrelay64.exe with
# it, into OUTDIR/Velk; any compile or link error, or a source file no
# deliverable takes, fails it.
set -eu

here=`cd "$(dirname "$0")" && pwd`
top=`cd "$here/../.." && pwd`
mkdir -p "$1"
out=`cd "$1" && pwd`
DLLTOOL=x86_64-w64-mingw32-dlltool

# ---- R for Windows ------------------------------------------------------------
rhome="$out/rhome"
rm -rf "$rhome"
mkdir -p "$rhome/bin/x64" "$rhome/etc/x64" "$rhome/share/make"
cp -RL "`Rscript -e 'cat(R.home("include"))'`" "$rhome/include"
cp "$here/R/Rconfig.h" "$rhome/include/Rconfig.h"
$DLLTOOL -d "$here/R/R.def" -l "$rhome/bin/x64/libR.dll.a"
cp "$here/R/Makeconf" "$rhome/etc/x64/Makeconf"
cp "$here/R/winshlib.mk" "$rhome/share/make/winshlib.mk"
cp "$here/R/R" "$rhome/bin/R"

# ---- MS-MPI's SDK ---------------------------------------------------------------
sdk="$out/Program Files (x86)/Microsoft SDKs/MPI"
rm -rf "$out/Program Files (x86)"
mkdir -p "$sdk/Include" "$sdk/Lib/x64"
cp "$here/msmpi/mpi.h" "$sdk/Include/mpi.h"
$DLLTOOL -d "$here/msmpi/msmpi.def" -l "$sdk/Lib/x64/msmpi.lib"

# ---- the package ------------------------------------------------------------------
# Its sources only: objects of the Linux build must not stand in for ours.
pkg="$out/pkg"
rm -rf "$pkg"
mkdir -p "$pkg"
tar -C "$top" --exclude='*.o' --exclude='*.so' --exclude='*.dll' --exclude='*.exe' \
  --exclude=src/Makevars --exclude=src/VelkWorker64 --exclude=src/envrelay64 --exclude=src/symbols.rds \
  -cf - configure.win src | tar -C "$pkg" -xf -

hint() {
  cat >&2 <<'TEXT'
The Windows cross-build failed.  A link error naming a function of R or of MPI
means it is missing from tools/wincross/R/R.def or tools/wincross/msmpi/msmpi.def
(and msmpi/mpi.h): add it there if R.dll or msmpi.dll provides it.  Anything
else a Windows branch needs goes behind the platform layer (src/platform/platform.h).
TEXT
  exit 1
}

(cd "$pkg" && "$here/winmake" "$out" configure) || hint
(cd "$pkg/src" && "$here/winmake" "$out") || hint

# Installed as R installs on Windows: inst/ at the package's root, then
# src/install.libs.R with the variables R gives it.
inst="$out/Velk"
rm -rf "$inst"
mkdir -p "$inst"
cp -R "$top/inst/." "$inst/"
(cd "$pkg/src" && Rscript -e '
  e <- new.env(parent = globalenv())
  e$R_PACKAGE_NAME <- "Velk"; e$R_PACKAGE_DIR <- commandArgs(TRUE)[1]
  e$R_ARCH <- "/x64"; e$SHLIB_EXT <- ".dll"; e$WINDOWS <- TRUE
  source("install.libs.R", local = e)' "$inst")
for f in libs/x64/Velk.dll VelkWorker64.exe envrelay64.exe VelkSpawnWin64.cmd; do
  [ -f "$inst/$f" ] || { echo "the Windows build installed no $f" >&2; exit 1; }
done
echo "Windows cross-build: Velk.dll, VelkWorker64.exe and envrelay64.exe installed in $inst"
