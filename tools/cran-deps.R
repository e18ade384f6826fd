# Installs CRAN packages into a library inside the checkout, never globally.
# Usage: Rscript tools/cran-deps.R LIBDIR 'pkg' 'pkg>=version' ...
# A package is installed when it is missing from every library R sees, or
# when the copy R would load is older than the version asked for.  Debian's
# copies in the site library count when they are recent enough.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
wanted <- args[-1]
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, .libPaths()))
pkg <- sub(">=.*", "", wanted)
min <- ifelse(grepl(">=", wanted), sub(".*>=", "", wanted), NA)
installed_version <- function(p) {
  d <- suppressWarnings(packageDescription(p, lib.loc = .libPaths()))
  if (is.list(d)) package_version(d$Version) else NULL
}
need <- character()
for (i in seq_along(pkg)) {
  v <- installed_version(pkg[i])
  if (is.null(v) || (!is.na(min[i]) && v < package_version(min[i]))) need <- c(need, pkg[i])
}
if (!length(need)) quit(status = 0)
message("installing from CRAN into ", lib, ": ", paste(need, collapse = " "))
options(repos = c(CRAN = Sys.getenv("VELK_CRAN", "https://cloud.r-project.org")))
# Dependencies that are missing or too old are resolved against this
# library first, so an old Debian copy elsewhere does not satisfy them.
install.packages(need, lib = lib, quiet = TRUE, dependencies = c("Depends", "Imports", "LinkingTo"))
bad <- character()
for (i in seq_along(pkg)) {
  v <- installed_version(pkg[i])
  if (is.null(v) || (!is.na(min[i]) && v < package_version(min[i]))) bad <- c(bad, wanted[i])
}
if (length(bad)) {
  message("could not install: ", paste(bad, collapse = " "))
  quit(status = 1)
}
