#!/bin/sh
# The package's Windows build, cross-compiled with mingw-w64: configure.win and
# src/Makevars.win run as R's Windows toolchain runs them, against stand-ins
# for what this machine lacks:
#   R for Windows  this R's headers with a Windows Rconfig.h, a stand-in
#                  R.dll in bin/x64 that exports what R.def lists (linked
#                  against directly, as R's -L$(R_HOME)/bin/x64 -lR does),
#                  the Makeconf variables and the DLL rule of R's Windows
#                  build;
#   MS-MPI's SDK   an mpi.h with MS-MPI's values and an import library of
#                  msmpi.dll made from msmpi.def, under a path with spaces,
#                  parentheses and the installer's backslashes;
#   MS-MPI         a stand-in msmpi.dll exporting every name of MS-MPI's
#                  own export list (msmpi/exports.txt), in the runtime's
#                  folder (MSMPI_BIN);
#   Rtools         this machine's mingw-w64 g++ linking the UCRT (bin/g++).
# The libraries hold only what the .def files list, so a Windows branch that
# calls anything else (a POSIX function, say) fails the link.  The stand-in
# DLLs do nothing useful; they let the tests run the deliverables under wine,
# where the Windows loader checks every import against them.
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
cp "$here/R/Makeconf" "$rhome/etc/x64/Makeconf"
cp "$here/R/winshlib.mk" "$rhome/share/make/winshlib.mk"
cp "$here/R/R" "$rhome/bin/R"

# ---- MS-MPI's SDK ---------------------------------------------------------------
sdk="$out/Program Files (x86)/Microsoft SDKs/MPI"
rm -rf "$out/Program Files (x86)"
mkdir -p "$sdk/Include" "$sdk/Lib/x64"
cp "$here/msmpi/mpi.h" "$sdk/Include/mpi.h"
$DLLTOOL -d "$here/msmpi/msmpi.def" -l "$sdk/Lib/x64/msmpi.lib"

# ---- the stand-in DLLs ----------------------------------------------------------
# One function for every name of the lists, and R's variables (standin/R.c).
standin="$out/standin"
rm -rf "$standin"
mkdir -p "$standin" "$out/Microsoft MPI/Bin"
CC="$here/bin/g++ -x c -O1 -w"
r_by_hand="Rf_initEmbeddedR R_ToplevelExec Rf_error R_curErrorBuf Rprintf REprintf"
def_names() { sed -e 's/;.*//' -e '/^[[:space:]]*$/d' -e '/^LIBRARY/d' -e '/^EXPORTS/d' "$1" | awk '{print $1, $2}'; }
{
  cat "$here/standin/R.c"
  def_names "$here/R/R.def" | while read -r name data; do
    [ "$data" = DATA ] && continue
    case " $r_by_hand " in *" $name "*) continue ;; esac
    printf 'void *%s(void) { standin_r_trace("%s"); return 0; }\n' "$name" "$name"
  done
} > "$standin/R.c"
$CC -shared -o "$rhome/bin/x64/R.dll" "$standin/R.c" -x none "$here/R/R.def"
mpi_names=`grep '^MPI_' "$here/msmpi/exports.txt"`
{
  cat "$here/standin/msmpi.c"
  for name in $mpi_names; do printf 'int %s(void) { return standin_mpi_call("%s"); }\n' "$name" "$name"; done
} > "$standin/msmpi.c"
{
  echo "LIBRARY msmpi.dll"; echo EXPORTS
  for name in $mpi_names; do echo "$name"; echo "P$name=$name"; done
} > "$standin/msmpi.def"
$CC -shared -o "$out/Microsoft MPI/Bin/msmpi.dll" "$standin/msmpi.c" -x none "$standin/msmpi.def"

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
(and msmpi/mpi.h): add it there if R.dll or msmpi.dll provides it (for MPI,
if tools/wincross/msmpi/exports.txt lists it).  One naming a variable of R
that R.def lists means it is declared as plain extern: on Windows it must be
declared as an import, __declspec(dllimport), as R's headers declare data
(LibExtern).  Anything else a Windows branch needs goes behind the platform
layer (src/platform/platform.h).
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
