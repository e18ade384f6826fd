# What R CMD check needs of the tests: every package they use declared by the
# package, scenarios that find them where the check puts them, and a
# checkout that R CMD build can copy.

# The packages a file's code names: pkg::f, library(pkg) and its kin, and
# the helpers' skip_without("pkg", ...).
packages_named <- function(files) {
  used <- character()
  attach_fns <- c("library", "require", "requireNamespace", "loadNamespace", "skip_if_not_installed")
  walk <- function(e) {
    if (!is.call(e)) return(invisible())
    fn <- if (is.name(e[[1]])) as.character(e[[1]]) else ""
    if (fn %in% c("::", ":::")) {
      used <<- c(used, as.character(e[[2]]))
      return(invisible())
    }
    # (library(pkg) takes a name; the others a string, else a variable.)
    if (fn %in% attach_fns && length(e) >= 2 &&
        (is.character(e[[2]]) || (is.name(e[[2]]) && fn %in% c("library", "require"))) &&
        !isTRUE(as.list(e)$character.only))
      used <<- c(used, as.character(e[[2]]))
    if (fn == "skip_without") used <<- c(used, unlist(Filter(is.character, as.list(e)[-1])))
    args <- as.list(e)
    for (i in seq_along(args)) if (!identical(args[[i]], quote(expr = ))) walk(args[[i]])
  }
  for (f in files) for (x in parse(f, keep.source = FALSE)) walk(x)
  unique(used)
}

test_that("every package the tests use is declared in DESCRIPTION", {
  # Under R CMD check --as-cran only declared packages are on the tests'
  # library path: an undeclared one fails there, and nowhere else.
  dir <- test_path()
  files <- c(list.files(dir, "\\.R$", full.names = TRUE), list.files(file.path(dir, ".."), "\\.R$", full.names = TRUE))
  desc <- packageDescription("Velk", lib.loc = velk_lib())
  fields <- unlist(desc[c("Depends", "Imports", "LinkingTo", "Suggests")])
  declared <- trimws(sub("\\(.*", "", unlist(strsplit(paste(fields, collapse = ","), ","))))
  base <- rownames(installed.packages(priority = "base"))
  used <- setdiff(packages_named(files), c(base, "Velk"))
  expect_gt(length(used), 5)
  expect_identical(sort(setdiff(used, declared)), character())
})

test_that("a scenario's R has every library of the session", {
  skip_if_not_installed("callr")
  # Under R CMD check the declared packages live in a library of the check's
  # own (and R's site library is off): a scenario that gets less than the
  # session's path does not find them.
  extra <- tempfile("lib-")
  dir.create(extra)
  old <- .libPaths()
  .libPaths(c(extra, old))
  on.exit(.libPaths(old))
  r <- run_fn(function() .libPaths(), timeout = 60)
  paths <- fn_value(r)
  expect_true(all(normalizePath(.libPaths()) %in% normalizePath(paths)),
              info = paste(paths, collapse = "\n"))
})

test_that("nothing in the checkout links to a directory that holds the checkout", {
  # R CMD build copies the tree, links followed, before it drops what
  # .Rbuildignore names: a link to / (wine's drive Z:, say) copies the
  # machine.
  top <- normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE)
  skip_if(!file.exists(file.path(top, "DESCRIPTION")) || !nzchar(Sys.which("find")), "not a checkout")
  links <- system2("find", c(shQuote(top), "-path", shQuote(file.path(top, ".git")), "-prune", "-o",
                             "-type", "l", "-print"), stdout = TRUE)
  holds_top <- function(l) {
    target <- normalizePath(l, mustWork = FALSE)
    dir.exists(target) && (target == "/" || startsWith(paste0(top, "/"), paste0(target, "/")))
  }
  expect_identical(Filter(holds_top, links), character())
})
