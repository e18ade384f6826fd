# The Windows build, cross-compiled (make windows, tools/wincross): what the
# deliverables import (only names that R.dll and msmpi.dll export, the UCRT
# and no other C runtime), MS-MPI's values in the SDK's stand-in header, that
# the build fails on what a Windows machine would refuse, configure.win's
# answers about MS-MPI, install.libs.R's Windows layout, and under wine the
# relay, the platform layer, the spawn script, and the worker program and
# Velk.dll loaded against stand-ins of R.dll and msmpi.dll.

win_dir <- function() Sys.getenv("VELK_TEST_WIN_DIR")
checkout <- function() normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE)
wincross <- function() file.path(checkout(), "tools", "wincross")
installed <- function(...) file.path(win_dir(), "Velk", ...)
objdump <- function() Sys.which("x86_64-w64-mingw32-objdump")

skip_without_cross_build <- function() {
  skip_if(!nzchar(win_dir()), "no cross-compiled Windows build (make test makes one)")
  skip_if(!dir.exists(wincross()), "the checkout's tools/wincross is not here")
}

# A PE file's imports, by DLL (the names imported from each), and exports.
pe_info <- function(file) {
  txt <- system2(objdump(), c("-p", shQuote(file)), stdout = TRUE)
  imports <- list()
  dll <- NULL
  for (l in txt) {
    if (grepl("DLL Name:", l, fixed = TRUE)) {
      dll <- sub(".*DLL Name: ", "", l)
      imports[[dll]] <- character()
    } else if (!nzchar(trimws(l))) {
      dll <- NULL
    } else if (!is.null(dll) && grepl("^\t[0-9a-f]+\t +[0-9]+ +\\S", l)) {
      imports[[dll]] <- c(imports[[dll]], sub("^\t[0-9a-f]+\t +[0-9]+ +(\\S+).*", "\\1", l))
    }
  }
  list(imports = imports,
       exports = sub(".*\\] ", "", grep("^\t\\[ *[0-9]+\\] [A-Za-z_]", txt, value = TRUE)))
}

# The names of a .def file (comments, LIBRARY and EXPORTS dropped; aliases
# by their exported name).
def_names <- function(def) {
  l <- trimws(sub(";.*", "", readLines(def)))
  sub("[ =].*", "", l[nzchar(l) & !grepl("^(LIBRARY|EXPORTS)\\b", l)])
}

# What msmpi.dll exports: MS-MPI's own list of its C functions, each under
# its MPI_ and its PMPI_ name.
msmpi_exports <- function() {
  names <- grep("^MPI_", readLines(file.path(wincross(), "msmpi", "exports.txt")), value = TRUE)
  c(names, paste0("P", names))
}

test_that("the deliverables import only what R.dll, msmpi.dll, Windows and the UCRT export", {
  skip_without_cross_build()
  skip_if(!nzchar(objdump()), "no mingw-w64 objdump")
  # Windows itself, and the UCRT as R 4.2 and later load it.  Not msvcrt.dll
  # (a second C runtime beside R.dll's), nor any DLL of the toolchain (Rtools
  # links its runtime libraries statically).
  system_dll <- function(dll) dll %in% c("KERNEL32.dll", "USER32.dll") | startsWith(dll, "api-ms-win-crt-")
  cases <- list(
    list(file = installed("libs", "x64", "Velk.dll"), needs = c("R.dll", "msmpi.dll")),
    list(file = installed("VelkWorker64.exe"), needs = c("R.dll", "msmpi.dll")),
    list(file = installed("envrelay64.exe"), needs = character()))
  exported <- list(R.dll = def_names(file.path(wincross(), "R", "R.def")), msmpi.dll = msmpi_exports())
  for (case in cases) {
    imports <- pe_info(case$file)$imports
    dlls <- names(imports)
    info <- basename(case$file)
    expect_identical(sort(dlls[!system_dll(dlls)]), sort(case$needs), info = info)
    expect_true(any(startsWith(dlls, "api-ms-win-crt-")), info = info)
    for (dll in case$needs) {
      expect_gt(length(imports[[dll]]), 10)
      expect_identical(setdiff(imports[[dll]], exported[[dll]]), character(), info = paste(info, dll))
    }
  }
  # R looks the routine registration up by this exact (unmangled) name.
  expect_true("R_init_Velk" %in% pe_info(installed("libs", "x64", "Velk.dll"))$exports)
})

# The import libraries are what makes a stray call fail: a name put into a
# .def file to quiet a link error would make it pass.  The R.def names are
# held to a Linux libR's exports (R.dll exports the same API; every one of
# them was checked against R's Windows build rules for R 4.2 to 4.4), the
# msmpi.def names to MS-MPI's own export list.
test_that("the import lists name only what R and MS-MPI export", {
  skip_if(!dir.exists(wincross()), "the checkout's tools/wincross is not here")
  msmpi_def <- file.path(wincross(), "msmpi", "msmpi.def")
  names <- def_names(msmpi_def)
  expect_gt(length(names), 20)
  expect_identical(setdiff(names, msmpi_exports()), character())
  expect_gt(length(msmpi_exports()), 600)
  # The header declares what the import library holds, no more, no less.
  header <- paste(readLines(file.path(wincross(), "msmpi", "mpi.h")), collapse = "\n")
  declared <- regmatches(header, gregexpr("(?<=MPIAPI )MPI_[A-Za-z0-9_]+(?=\\()", header, perl = TRUE))[[1]]
  expect_setequal(declared, names)
  skip_if(!nzchar(Sys.which("nm")), "no nm")
  libr <- file.path(R.home("lib"), "libR.so")
  skip_if(!file.exists(libr), "no shared libR here")
  exported <- sub("^\\S+ \\S ", "", system2("nm", c("-D", "--defined-only", shQuote(libr)), stdout = TRUE))
  r_names <- def_names(file.path(wincross(), "R", "R.def"))
  expect_gt(length(r_names), 100)
  expect_identical(setdiff(r_names, exported), character())
})

# Builds a copy of the cross-built package with files added, as R's Windows
# build would.  The copy keeps the objects, newer than their sources: only
# what a case adds is compiled before the three deliverables are linked again.
build_variant <- function(files) {
  dir <- tempfile("winpkg-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  system2("cp", c("-a", shQuote(file.path(win_dir(), "pkg")), shQuote(dir)))
  src <- file.path(dir, "pkg", "src")
  for (f in names(files)) {
    dir.create(dirname(file.path(src, f)), recursive = TRUE, showWarnings = FALSE)
    writeLines(files[[f]], file.path(src, f))
  }
  # (LC_ALL=C: the compiler's messages in plain quotes.)
  run_isolated(file.path(wincross(), "winmake"), c(shQuote(win_dir()), "-C", shQuote(src)), timeout = 300,
               env = c(LC_ALL = "C"))
}

test_that("a call Windows cannot satisfy, or a source no deliverable takes, fails the build", {
  skip_without_cross_build()
  cases <- list(
    list(what = "a POSIX function that Windows lacks, in a Windows branch",
         file = "master/ops/stray.cpp",
         text = c('#include "master.h"', "#ifdef _WIN32", 'extern "C" int fork(void);',
                  "int velk_stray() { return fork(); }", "#endif"),
         error = "undefined reference to `fork'"),
    list(what = "a POSIX function that mingw does not declare",
         file = "master/ops/stray.cpp",
         text = c("#include <cstdlib>", "#ifdef _WIN32",
                  'int velk_stray() { return setenv("A", "b", 1); }', "#endif"),
         error = "'setenv' was not declared"),
    list(what = "a function of R that R.def does not list",
         file = "worker/stray.cpp",
         text = c('#include "worker.h"', "SEXP velk_stray() { return Rf_allocMatrix(REALSXP, 2, 2); }"),
         error = "undefined reference to `Rf_allocMatrix'"),
    list(what = "a function of MPI that msmpi.def does not list",
         file = "common/stray.cpp",
         text = c('#include "velk.h"', 'extern "C" int MPI_Barrier(MPI_Comm);',
                  "int velk_stray() { return MPI_Barrier(MPI_COMM_WORLD); }"),
         error = "undefined reference to `MPI_Barrier'"),
    # R declares R_Interactive for front ends as plain extern: on Windows a
    # program must declare it as an import (src/worker/frontend.h).
    list(what = "a variable of R.dll reached without its import declaration",
         file = "worker/stray.cpp",
         text = c('extern "C" int R_Interactive;', "int velk_stray() { return R_Interactive; }"),
         error = "undefined reference to `R_Interactive'"),
    list(what = "a source in a directory that no deliverable takes",
         file = "extra/stray.cpp", text = "int velk_stray;",
         error = "not compiled by the Windows build: extra/stray.cpp"),
    # Control: a new file that does only what Windows has is built.
    list(what = "a new file that calls what the import libraries hold",
         file = "master/ops/fine.cpp",
         text = c('#include "master.h"', '#include "platform.h"',
                  "SEXP velk_fine() { return Rf_ScalarInteger((int)plat_getpid()); }"),
         error = NA))
  for (case in cases) {
    r <- build_variant(setNames(list(case$text), case$file))
    log <- paste(r$stdout, r$stderr, sep = "\n")
    if (is.na(case$error)) {
      expect(identical(r$status, 0L), paste(case$what, "did not build:\n", log))
    } else {
      expect(!identical(r$status, 0L), paste(case$what, "was built"))
      expect(grepl(case$error, log, fixed = TRUE), paste(case$what, "failed otherwise:\n", log))
    }
  }
})

test_that("configure.win proves MS-MPI's SDK and says what to install when it is missing", {
  skip_without_cross_build()
  sdk <- file.path(win_dir(), "Program Files (x86)", "Microsoft SDKs", "MPI")
  winpath <- function(...) paste0(paste(..., sep = "\\"), "\\")
  # An SDK whose import library lacks the function the probe calls.
  thin <- file.path(tempfile("thin-"), "Lib")
  dir.create(thin, recursive = TRUE)
  writeLines(c("LIBRARY msmpi.dll", "EXPORTS", "MPI_Init"), file.path(thin, "msmpi.def"))
  system2("x86_64-w64-mingw32-dlltool", c("-d", shQuote(file.path(thin, "msmpi.def")),
                                          "-l", shQuote(file.path(thin, "msmpi.lib"))))
  good <- c(MSMPI_INC = winpath(sdk, "Include"), MSMPI_LIB64 = winpath(sdk, "Lib", "x64"),
            MSMPI_BIN = "C:\\Program Files\\Microsoft MPI\\Bin\\")
  cases <- list(
    list(env = good, status = 0L,
         says = c("MS-MPI SDK: compiled and linked", paste0("headers: ", sdk, "/Include\n"),
                  "MS-MPI runtime: C:\\Program Files\\Microsoft MPI\\Bin\\")),
    list(env = c(MSMPI_BIN = ""), status = 0L,
         says = c("compiled and linked", "WARNING: MSMPI_BIN is not set", "MSMpiSetup.exe")),
    list(env = c(MSMPI_INC = ""), status = 1L,
         says = c("MSMPI_INC is not set", "msmpisdk.msi", "MSMpiSetup.exe")),
    list(env = c(MSMPI_LIB64 = ""), status = 1L, says = c("MSMPI_LIB64 is not set", "msmpisdk.msi")),
    list(env = c(MSMPI_INC = winpath(sdk, "Lib")), status = 1L, says = "which holds no mpi.h"),
    list(env = c(MSMPI_LIB64 = winpath(sdk, "Include")), status = 1L, says = "which holds no msmpi.lib"),
    list(env = c(MSMPI_LIB64 = thin), status = 1L,
         says = c("a probe did not compile and link", "undefined reference to `MPI_Get_version'")))
  for (case in cases) {
    env <- c(PATH = paste(file.path(wincross(), "bin"), Sys.getenv("PATH"), sep = ":"),
             R_HOME = file.path(win_dir(), "rhome"), good)
    env[names(case$env)] <- case$env
    r <- run_isolated("sh", shQuote(file.path(win_dir(), "pkg", "configure.win")), timeout = 120, env = env)
    log <- paste(r$stdout, r$stderr, sep = "\n")
    expect_identical(r$status, case$status, info = log)
    for (s in case$says) expect(grepl(s, log, fixed = TRUE), paste0("missing '", s, "' in:\n", log))
  }
})

test_that("install.libs.R puts the Windows programs where system.file() finds them, or stops", {
  script <- file.path(checkout(), "src", "install.libs.R")
  skip_if(!file.exists(script), "the package's sources are not here")
  install <- function(built) {
    src <- tempfile("src-")
    dest <- tempfile("Velk-")
    dir.create(src)
    file.create(file.path(src, built))
    e <- new.env(parent = globalenv())
    e$R_PACKAGE_NAME <- "Velk"; e$R_PACKAGE_DIR <- dest
    e$R_ARCH <- "/x64"; e$SHLIB_EXT <- ".dll"; e$WINDOWS <- TRUE
    old <- setwd(src)
    on.exit(setwd(old))
    err <- tryCatch({ source(script, local = e); NULL }, error = conditionMessage)
    list(err = err, files = sort(list.files(dest, recursive = TRUE)))
  }
  all <- install(c("Velk.dll", "VelkWorker64.exe", "envrelay64.exe"))
  expect_null(all$err)
  expect_identical(all$files, sort(c("libs/x64/Velk.dll", "VelkWorker64.exe", "envrelay64.exe")))
  cases <- list(
    list(built = c("Velk.dll", "VelkWorker64.exe"), err = "not built: envrelay64.exe"),
    # Programs named as on Linux are not the Windows programs.
    list(built = c("Velk.dll", "VelkWorker64", "envrelay64"), err = "not built: VelkWorker64.exe, envrelay64.exe"))
  for (case in cases) expect_identical(install(case$built)$err, case$err)
})

wine_bin <- function() {
  w <- Sys.which("wine")
  if (!nzchar(w) && file.exists("/usr/lib/wine/wine64")) w <- "/usr/lib/wine/wine64"
  w
}

# Wine's Windows installation (its prefix), made once, saves every later run
# the seconds of making it again.  It lives outside the checkout: its drive
# Z: is a link to /, which R CMD build would follow.  Wine finds the server of
# a prefix through a socket under TMPDIR, which run_isolated changes for
# every run: one fixed place, or each run starts another server on the same
# prefix and wineserver -k reaches none of them.
wine_dir <- function() {
  d <- Sys.getenv("VELK_TEST_WINE_DIR")
  if (!nzchar(d)) d <- file.path(Sys.getenv("HOME"), ".cache", paste0("velk-wine", gsub("/", "-", checkout())))
  d
}
wine_env <- function() {
  tmp <- file.path(wine_dir(), "tmp")
  dir.create(tmp, recursive = TRUE, showWarnings = FALSE)
  c(WINEDEBUG = "-all", WINEPREFIX = file.path(wine_dir(), "prefix"), TMPDIR = tmp, DISPLAY = "")
}

# Wine's server outlives the programs it ran by a few seconds.
wine_stop <- function() {
  server <- file.path(dirname(wine_bin()), "wineserver")
  if (!file.exists(server)) server <- Sys.which("wineserver")
  if (nzchar(server)) run_isolated(server, "-k", timeout = 30, env = wine_env())
}

skip_without_wine <- function() {
  skip_if(!nzchar(win_dir()), "no cross-compiled Windows build")
  skip_if(!nzchar(wine_bin()), "wine is not installed")
}

# The Windows path wine gives a file of this machine.
wine_path <- function(path) paste0("Z:", gsub("/", "\\", normalizePath(path), fixed = TRUE))

wine_run <- function(...) {
  r <- run_isolated(wine_bin(), c(file.path(win_dir(), "win_relay_driver.exe"), ...), timeout = 120, env = wine_env())
  r$out <- sub("\r$", "", r$out)
  r
}

test_that("under wine the relay hands over exactly the PMI_ entries and obeys its rules", {
  skip_without_wine()
  on.exit(wine_stop())
  relay <- installed("envrelay64.exe")
  ok <- wine_run("eot", relay)
  expect_true("connected 1" %in% ok$out, info = paste(ok$stdout, ok$stderr))
  expect_setequal(grep("^entry", ok$out, value = TRUE), c("entry 15 PMI_RANK_TEST=0", "entry 23 PMI_SIZE_TEST=two words"))
  expect_true("exit 0" %in% ok$out)
  closed <- wine_run("close", relay)
  expect_true("exit -1" %in% closed$out, info = closed$stdout)
  fits <- wine_run("long:8189", relay)
  expect_true("entry 8189 (long)" %in% fits$out, info = fits$stdout)
  expect_true("exit 0" %in% fits$out)
  over <- wine_run("long:8190", relay)
  expect_true("connected 0" %in% over$out, info = over$stdout)
  expect_true("exit 1" %in% over$out)
  for (args in list("-", c("a", "b"))) {
    bad <- wine_run("eot", relay, args)
    expect_true("exit 1" %in% bad$out, info = bad$stdout)
  }
})

test_that("under wine the platform layer does what the master relies on", {
  skip_without_wine()
  on.exit(wine_stop())
  scratch <- tempfile("wine-")
  dir.create(scratch)
  r <- run_isolated(wine_bin(), c(file.path(win_dir(), "win_platform_driver.exe"), shQuote(wine_path(scratch))),
                    timeout = 120, env = wine_env())
  out <- grep("=", sub("\r$", "", r$out), value = TRUE)
  seen <- setNames(sub("^[^=]*=", "", out), sub("=.*", "", out))
  expected <- c(
    # the last-words directory: made (again), its entries without . and ..
    private_dir = "0 0", dir_entries = "0 41.last,41.started", dir_missing = "-1",
    # the spawn's check of the programs: a file, a directory, nothing, ""
    executable = "1 0 0 0",
    # defaults leave the user's value; entries are copied; the block lists them
    setenv_default = "a b", putenv_entry = "two words",
    env_entries = "VELK_T_ENTRY=two words,VELK_T_SET=b,VELK_T_UNSET=a",
    pid_alive_self = "1", hostname_set = "1", slept_ms_at_least_45 = "1",
    # a launcher that ended: seen to end, its exit status, its pid gone
    child_exit = "1 5 0",
    # the relay's pipe, and the wait for it: over when the launcher ends,
    # else at the time-out (bounded both ways)
    pipe_name_ok = "1", accept_launcher_ended = "0 1", accept_timeout = "0 1",
    # a launcher ended by the session; a worker ended by its process id
    end_detached = "1", kill = "1 1",
    # a shared segment: made, the same bytes, a write private to its view,
    # gone with its last handle
    segment = "0 1 1 1",
    # a journal: refused to a second opener, appended at its end whatever
    # was read, cut; a stop signal noted
    journal_file = "1 -1 1 0 3cde 00 az 2", stop_signal = "1")
  expect_identical(seen[names(expected)], expected, info = paste(r$stdout, r$stderr, sep = "\n"))
})

test_that("under wine the spawn script starts the worker with R's home, the wait settings and its exit status", {
  skip_without_wine()
  on.exit(wine_stop())
  # The worker program as installed in a library whose path has a space.
  lib <- file.path(tempfile("wine-"), "R library", "Velk")
  dir.create(lib, recursive = TRUE)
  worker <- file.path(lib, "VelkWorker64.exe")
  file.copy(file.path(win_dir(), "win_standin_worker.exe"), worker)
  cases <- list(
    list(rhome = "C:\\Program Files\\R\\R-4.3.1", wait = c("200", "1000"), exit = 0L),
    list(rhome = "C:\\Program Files (x86)\\R\\R-4.3.1", wait = character(), exit = 3L),
    list(rhome = "C:\\R & Co\\R-4.3.1", wait = "50", exit = 0L),
    # The form R_HOME often takes in an R session on Windows: short names, forward slashes.
    list(rhome = "C:/PROGRA~1/R/R-43~1.1", wait = c("200", "1000"), exit = 0L))
  for (case in cases) {
    r <- run_isolated(wine_bin(), c("cmd", "/c", shQuote(wine_path(installed("VelkSpawnWin64.cmd"))),
                                    shQuote(case$rhome), shQuote(wine_path(worker)), case$wait),
                      timeout = 120, env = c(wine_env(), VELK_STANDIN_EXIT = case$exit))
    out <- sub("\r$", "", r$out)
    seen <- setNames(sub("^[^=]*=", "", out), sub("=.*", "", out))
    info <- paste(r$stdout, r$stderr, sep = "\n")
    expect_identical(r$status, case$exit, info = info)
    expect_identical(seen[["argc"]], "1", info = info)
    expect_identical(seen[["R_HOME"]], case$rhome, info = info)
    # R.dll of that R comes first on the search path.
    expect_identical(seen[["PATH1"]], paste0(case$rhome, "\\bin\\x64"), info = info)
    expect_identical(seen[["VELK_WAIT_SPIN_US"]], if (length(case$wait) >= 1) case$wait[1] else "<unset>", info = info)
    expect_identical(seen[["VELK_WAIT_MAXSLEEP_US"]], if (length(case$wait) >= 2) case$wait[2] else "<unset>", info = info)
  }
})

# A stand-in DLL (build.sh's) without the names `drop`, in a directory of its
# own: msmpi.dll from MS-MPI's list, or R.dll from R.def.
standin_without <- function(which, drop) {
  dir <- tempfile("standin-")
  dir.create(dir)
  def <- if (which == "msmpi") file.path(win_dir(), "standin", "msmpi.def") else file.path(wincross(), "R", "R.def")
  l <- readLines(def)
  first <- sub("[ =].*", "", trimws(l))
  writeLines(l[!first %in% c(drop, paste0("P", drop))], file.path(dir, "exports.def"))
  r <- run_isolated(file.path(wincross(), "bin", "g++"),
                    c("-x", "c", "-O1", "-w", "-shared", "-o", shQuote(file.path(dir, paste0(which, ".dll"))),
                      shQuote(file.path(win_dir(), "standin", paste0(which, ".c"))), "-x", "none",
                      shQuote(file.path(dir, "exports.def"))), timeout = 120)
  expect_ran(r)
  dir
}

# Wine binds an import that the DLL lacks to a stub and loads the program
# anyway (Windows refuses it); it says so on its module channel, which these
# runs keep.
wine_load <- function(program, args, dirs) {
  env <- c(wine_env(), WINEDEBUG = "-all,err+module,warn+module",
           WINEPATH = paste(vapply(dirs, wine_path, ""), collapse = ";"))
  r <- run_isolated(wine_bin(), c(shQuote(program), args), timeout = 120, env = env)
  r$out <- sub("\r$", "", r$out)
  r$err <- sub("\r$", "", r$err)
  r$unresolved <- sub(".*No implementation for (\\S+) imported.*", "\\1", grep("No implementation for", r$err, value = TRUE))
  r
}

test_that("under wine the worker and a program loading Velk.dll resolve every import against R.dll and msmpi.dll", {
  skip_without_cross_build()
  skip_without_wine()
  skip_if(!nzchar(objdump()), "no mingw-w64 objdump")
  on.exit(wine_stop())
  dll <- installed("libs", "x64", "Velk.dll")
  worker <- installed("VelkWorker64.exe")
  both <- function(name) intersect(pe_info(dll)$imports[[name]], pe_info(worker)$imports[[name]])
  mpi_name <- both("msmpi.dll")[1]
  r_name <- setdiff(both("R.dll"), c("Rf_initEmbeddedR", "R_ToplevelExec", "Rf_error"))[1]
  rdir <- file.path(win_dir(), "rhome", "bin", "x64")
  mpidir <- file.path(win_dir(), "Microsoft MPI", "Bin")
  cases <- list(
    list(what = "the stand-ins", dirs = c(rdir, mpidir), unresolved = character()),
    list(what = paste("an msmpi.dll without", mpi_name), dirs = c(rdir, standin_without("msmpi", mpi_name)),
         unresolved = paste0("msmpi.dll.", mpi_name)),
    list(what = paste("an R.dll without", r_name), dirs = c(standin_without("R", r_name), mpidir),
         unresolved = paste0("R.dll.", r_name)),
    list(what = "no msmpi.dll", dirs = rdir, missing = "msmpi.dll"))
  for (case in cases) {
    load <- wine_load(file.path(win_dir(), "win_load_driver.exe"), c(shQuote(wine_path(dll)), "R_init_Velk"), case$dirs)
    run <- wine_load(worker, character(), case$dirs)
    info <- function(r) paste(case$what, r$stdout, r$stderr, sep = "\n")
    if (!is.null(case$missing)) {
      # A missing DLL stops even wine's loader.
      expect_identical(load$out, "not loaded 126", info = info(load))
      expect(!identical(run$status, 0L) && !any(grepl("stand-in", run$err)), info(run))
      next
    }
    for (r in list(load, run)) expect_identical(r$unresolved, case$unresolved, info = info(r))
    expect_identical(load$out, c("loaded", "R_init_Velk found"), info = info(load))
    if (length(case$unresolved)) next
    # The worker starts R, then stops at its first MPI call (the stand-in's
    # MPI_ERR_OTHER) the way it stops on a real MPI failure.
    expect_identical(run$status, 3L, info = info(run))
    steps <- c("R.dll stand-in: Rf_initEmbeddedR", "msmpi.dll stand-in: MPI_Init",
               "leaving after an error outside the user's code: MPI error code 15")
    at <- vapply(steps, function(s) which(grepl(s, run$err, fixed = TRUE))[1], 0L)
    expect(!anyNA(at) && !is.unsorted(at), paste("not in this order:", paste(steps, collapse = "; "), "\n", info(run)))
  }
})

test_that("the cross-build's mpi.h has MS-MPI's values, types and layout", {
  skip_without_wine()
  gcc <- Sys.which("x86_64-w64-mingw32-gcc")
  skip_if(!nzchar(gcc), "no mingw-w64 gcc")
  on.exit(wine_stop())
  exe <- tempfile(fileext = ".exe")
  build <- run_isolated(gcc, c("-O2", "-Wall", "-Werror", paste0("-I", shQuote(file.path(wincross(), "msmpi"))),
                               shQuote(file.path(test_path(), "progs", "win_abi_probe.c")), "-o", shQuote(exe)),
                        timeout = 120)
  expect_ran(build)
  r <- run_isolated(wine_bin(), shQuote(exe), timeout = 120, env = wine_env())
  out <- sub("\r$", "", r$out)
  seen <- setNames(sub("^[^=]*=", "", out), sub("=.*", "", out))
  # MS-MPI v10.1.1's mpi.h (x64).
  expected <- c(
    MPI_COMM_NULL = "0x04000000", MPI_COMM_WORLD = "0x44000000", MPI_COMM_SELF = "0x44000001",
    MPI_DATATYPE_NULL = "0x0c000000", MPI_CHAR = "0x4c000101", MPI_INT = "0x4c000405", MPI_BYTE = "0x4c00010d",
    MPI_REQUEST_NULL = "0x2c000000", MPI_INFO_NULL = "0x1c000000", MPI_ERRHANDLER_NULL = "0x14000000",
    MPI_ERRORS_ARE_FATAL = "0x54000000", MPI_ERRORS_RETURN = "0x54000001",
    MPI_SUCCESS = "0", MPI_ERR_COMM = "5", MPI_ERR_ROOT = "7", MPI_ERR_GROUP = "8", MPI_ERR_TRUNCATE = "14",
    MPI_ERR_OTHER = "15", MPI_ERR_REQUEST = "19", MPI_ERR_SPAWN = "42", MPI_ERR_LASTCODE = "1073741823",
    MPI_ANY_SOURCE = "-2", MPI_PROC_NULL = "-1", MPI_ROOT = "-3", MPI_ANY_TAG = "-1", MPI_UNDEFINED = "-32766",
    MPI_MAX_PROCESSOR_NAME = "128", MPI_MAX_ERROR_STRING = "512",
    MPI_THREAD_SINGLE = "0", MPI_THREAD_MULTIPLE = "3", MPI_VERSION = "2", MPI_SUBVERSION = "0",
    MPI_STATUS_IGNORE = "1", MPI_STATUSES_IGNORE = "1", MPI_ERRCODES_IGNORE = "0", MPI_ARGV_NULL = "0",
    MPI_IN_PLACE = "-1", MPI_BOTTOM = "0",
    "sizeof(MPI_Comm)" = "4", "sizeof(MPI_Datatype)" = "4", "sizeof(MPI_Request)" = "4", "sizeof(MPI_Info)" = "4",
    "sizeof(MPI_Fint)" = "4", "sizeof(MPI_Aint)" = "8", "sizeof(MPI_Offset)" = "8", "sizeof(MPI_Count)" = "8",
    "sizeof(MPI_File)" = "8", "sizeof(MPI_Status)" = "20",
    "offsetof(MPI_Status, MPI_SOURCE)" = "8", "offsetof(MPI_Status, MPI_TAG)" = "12",
    "offsetof(MPI_Status, MPI_ERROR)" = "16",
    "MPI_Comm_c2f(MPI_COMM_WORLD)" = "0x44000000")
  expect_identical(seen[names(expected)], expected, info = paste(r$stdout, r$stderr, sep = "\n"))
})
