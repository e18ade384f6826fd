# The Windows build, cross-compiled (make windows, tools/wincross): what the
# deliverables link against, that the build fails on what a Windows machine
# would refuse, configure.win's answers about MS-MPI, install.libs.R's
# Windows layout, and under wine the relay, the platform layer and the spawn
# script.

win_dir <- function() Sys.getenv("VELK_TEST_WIN_DIR")
checkout <- function() normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE)
wincross <- function() file.path(checkout(), "tools", "wincross")
installed <- function(...) file.path(win_dir(), "Velk", ...)
objdump <- function() Sys.which("x86_64-w64-mingw32-objdump")

skip_without_cross_build <- function() {
  skip_if(!nzchar(win_dir()), "no cross-compiled Windows build (make test makes one)")
  skip_if(!dir.exists(wincross()), "the checkout's tools/wincross is not here")
}

pe_info <- function(file) {
  txt <- system2(objdump(), c("-p", shQuote(file)), stdout = TRUE)
  list(imports = sub(".*DLL Name: ", "", grep("DLL Name:", txt, value = TRUE)),
       exports = sub(".*\\] ", "", grep("^\t\\[ *[0-9]+\\] [A-Za-z_]", txt, value = TRUE)))
}

test_that("the library and the worker link against R.dll and msmpi.dll, the relay against neither", {
  skip_without_cross_build()
  skip_if(!nzchar(objdump()), "no mingw-w64 objdump")
  # What the package's code may need of Windows itself besides.
  system_dlls <- c("KERNEL32.dll", "msvcrt.dll", "USER32.dll")
  # Debian's mingw-w64 C++ runtime reaches its thread library through the
  # DLL once a program throws (the worker carries R's jumps through C++
  # frames as exceptions); Rtools has only the static one.
  toolchain_dlls <- "libwinpthread-1.dll"
  cases <- list(
    list(file = installed("libs", "x64", "Velk.dll"), needs = c("R.dll", "msmpi.dll")),
    list(file = installed("VelkWorker64.exe"), needs = c("R.dll", "msmpi.dll")),
    list(file = installed("envrelay64.exe"), needs = character()))
  for (case in cases) {
    pe <- pe_info(case$file)
    expect_identical(sort(setdiff(pe$imports, c(system_dlls, toolchain_dlls))), sort(case$needs),
                     info = basename(case$file))
  }
  # R looks the routine registration up by this exact (unmangled) name.
  expect_true("R_init_Velk" %in% pe_info(installed("libs", "x64", "Velk.dll"))$exports)
})

# The import libraries are what makes a stray call fail: a name put into a
# .def file to quiet a link error would make it pass.  R's and an MPI
# library's exports here stand for R.dll's and msmpi.dll's.
test_that("the import lists name only what R and an MPI library export", {
  skip_if(!dir.exists(wincross()), "the checkout's tools/wincross is not here")
  skip_if(!nzchar(Sys.which("nm")) || !nzchar(Sys.which("pkg-config")), "no nm or pkg-config")
  libmpi <- file.path(suppressWarnings(system2("pkg-config", c("--variable=libdir", "ompi-c"), stdout = TRUE)), "libmpi.so")
  libr <- file.path(R.home("lib"), "libR.so")
  skip_if(length(libmpi) != 1 || !file.exists(libmpi) || !file.exists(libr), "no shared libR or Open MPI here")
  exported <- function(lib) sub("^\\S+ \\S ", "", system2("nm", c("-D", "--defined-only", shQuote(lib)), stdout = TRUE))
  listed <- function(def) {
    l <- trimws(readLines(def))
    sub(" .*", "", l[nzchar(l) & !startsWith(l, ";") & !grepl("^(LIBRARY|EXPORTS)\\b", l)])
  }
  msmpi_def <- file.path(wincross(), "msmpi", "msmpi.def")
  cases <- list(list(def = file.path(wincross(), "R", "R.def"), lib = libr),
                list(def = msmpi_def, lib = libmpi))
  for (case in cases) {
    names <- listed(case$def)
    expect_gt(length(names), 20)
    expect_identical(setdiff(names, exported(case$lib)), character(), info = case$def)
  }
  # The header declares what the import library holds, no more, no less.
  header <- paste(readLines(file.path(wincross(), "msmpi", "mpi.h")), collapse = "\n")
  declared <- regmatches(header, gregexpr("\\bMPI_[A-Za-z0-9_]+(?=\\()", header, perl = TRUE))[[1]]
  expect_setequal(declared, listed(msmpi_def))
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
         file = "master/stray.cpp",
         text = c('#include "master.h"', "#ifdef _WIN32", 'extern "C" int fork(void);',
                  "int velk_stray() { return fork(); }", "#endif"),
         error = "undefined reference to `fork'"),
    list(what = "a POSIX function that mingw does not declare",
         file = "master/stray.cpp",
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
    list(what = "a source in a directory that no deliverable takes",
         file = "extra/stray.cpp", text = "int velk_stray;",
         error = "not compiled by the Windows build: extra/stray.cpp"),
    # Control: a new file that does only what Windows has is built.
    list(what = "a new file that calls what the import libraries hold",
         file = "master/fine.cpp",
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

# The prefix (wine's Windows installation) lives beside the cross-build: made
# once, it saves every later run the seconds of making it again.  Wine finds
# the server of a prefix through a socket under TMPDIR, which run_isolated
# changes for every run: one fixed place, or each run starts another server
# on the same prefix and wineserver -k reaches none of them.
wine_env <- function() {
  tmp <- file.path(win_dir(), "winetmp")
  dir.create(tmp, showWarnings = FALSE)
  c(WINEDEBUG = "-all", WINEPREFIX = file.path(win_dir(), "wineprefix"), TMPDIR = tmp, DISPLAY = "")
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
    segment = "0 1 1 1")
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
