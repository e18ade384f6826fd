# The shared library goes where R expects it; the two programs go to the root
# of the installed package so that system.file('VelkWorker64', package = 'Velk')
# finds them.
progs <- c("VelkWorker64", "envrelay64")
if (WINDOWS) progs <- paste0(progs, ".exe")
libs <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(libs, recursive = TRUE, showWarnings = FALSE)
file.copy(Sys.glob(paste0("*", SHLIB_EXT)), libs, overwrite = TRUE)
# The objects' symbol tables, made when R CMD check installs: with them check
# can tell which object a questionable symbol of the library comes from.
if (file.exists("symbols.rds")) file.copy("symbols.rds", libs, overwrite = TRUE)
missing <- progs[!file.exists(progs)]
if (length(missing)) stop("not built: ", paste(missing, collapse = ", "))
file.copy(progs, R_PACKAGE_DIR, overwrite = TRUE)
Sys.chmod(file.path(R_PACKAGE_DIR, progs), mode = "0755")
