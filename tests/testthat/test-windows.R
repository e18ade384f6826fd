# The Windows side of the relay: envrelay64.exe and the Win32 platform layer,
# cross-compiled, run under wine with a driver that plays the master.

win_dir <- function() Sys.getenv("VELK_TEST_WIN_DIR")

test_that("the relay and the driver cross-compile for Windows", {
  skip_if(!nzchar(win_dir()), "no cross-compiled Windows build (make test makes one)")
  expect_true(file.exists(file.path(win_dir(), "envrelay64.exe")))
  expect_true(file.exists(file.path(win_dir(), "win_relay_driver.exe")))
})

wine_bin <- function() {
  w <- Sys.which("wine")
  if (!nzchar(w) && file.exists("/usr/lib/wine/wine64")) w <- "/usr/lib/wine/wine64"
  w
}

wine_run <- function(...) {
  r <- run_isolated(wine_bin(), c(file.path(win_dir(), "win_relay_driver.exe"), ...), timeout = 120,
                    env = c(WINEDEBUG = "-all", WINEPREFIX = file.path(tempdir(), "wine"), DISPLAY = ""))
  r$out <- sub("\r$", "", r$out)
  r
}

test_that("under wine the relay hands over exactly the PMI_ entries and obeys its rules", {
  skip_if(!nzchar(win_dir()), "no cross-compiled Windows build")
  skip_if(!nzchar(wine_bin()), "wine is not installed")
  relay <- file.path(win_dir(), "envrelay64.exe")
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
