# Serialization: the three output modes agree byte for byte, base R reads what
# we write, and broken input fails with the documented texts.

setClass("VelkTestPoint", representation(x = "numeric", y = "numeric"))

serialization_cases <- function() {
  f <- local({ k <- 3; function(x) x + k })
  utf8 <- "caf\u00e9 \u4e2d\u6587"
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  list(
    null = NULL,
    closure_with_env = f,
    data_frame = data.frame(a = 1:3, b = c("x", "y", NA), stringsAsFactors = TRUE),
    s4 = new("VelkTestPoint", x = 1, y = 2),
    strings = c(utf8, latin1, NA, "", "plain"),
    compact_seq = 1:1e7,
    many_small = as.list(seq_len(1e5)),
    nested = list(a = list(b = list(c = quote(x + y))), e = new.env()),
    raw0 = raw(0)
  )
}

test_that("every mode gives the same bytes and base R reads them back", {
  for (nm in names(serialization_cases())) {
    x <- serialization_cases()[[nm]]
    grow <- .Call(Velk:::Velk_serialize, x)
    exact <- .Call(Velk:::Velk_serialize_norealloc, x)
    size <- .Call(Velk:::Velk_serialize_onlysize, x)
    expect_identical(grow, exact, info = nm)
    expect_identical(length(exact), as.integer(size), info = nm)
    expect_identical(exact, serialize(x, NULL, xdr = FALSE), info = nm)
    back <- .Call(Velk:::Velk_unserialize, exact)
    if (is.environment(x) || is.function(x) || nm == "nested") {
      expect_identical(serialize(back, NULL, xdr = FALSE), exact, info = nm)
    } else {
      expect_identical(back, x, info = nm)
    }
    expect_identical(serialize(unserialize(exact), NULL, xdr = FALSE), exact, info = nm)
  }
})

# Objects of attribute-free atomic vectors, lists and NULL are written and read
# without R's serializer; the rest must still go through it.  Either way the
# bytes are R's own.
plain_codec <- function() {
  deep <- 1; for (i in 1:70) deep <- list(deep)
  grown <- list(); for (i in 1:5) grown[[i]] <- i
  # A closure of the top level, as a script makes it: one made here would
  # take this frame along, and the frame changes between the writes compared.
  fun <- function(x) x
  environment(fun) <- globalenv()
  cases <- list(null = NULL, int = 1L, ints = c(NA, -2L, .Machine$integer.max), lgl = c(TRUE, NA, FALSE),
                dbl = c(0, -Inf, NaN, NA, 1e300), cplx = complex(real = 1:2, imaginary = c(NA, -1)),
                raw = as.raw(c(0, 255)), empty_int = integer(0), empty_list = list(),
                list = list(1L, NULL, list(2.5, list(as.raw(7), logical(0)))), long_dbl = runif(1e5),
                grown = grown, many = as.list(runif(1000)), deep = deep,
                # not plain: attributes, classes, strings, compact sequences, closures
                named = c(a = 1), factor = factor("f"), chr = "a", seq = 1:10, fun = fun,
                matrix = matrix(1, 1, 1), mixed = list(1, "a"), env_inside = list(1, globalenv()))
  bad <- character()
  for (nm in names(cases)) {
    x <- cases[[nm]]
    exact <- .Call(Velk:::Velk_serialize_norealloc, x)
    ok <- identical(exact, serialize(x, NULL, xdr = FALSE)) &&
      identical(exact, .Call(Velk:::Velk_serialize, x)) &&
      identical(length(exact), as.integer(.Call(Velk:::Velk_serialize_onlysize, x))) &&
      identical(.Call(Velk:::Velk_serialize_norealloc, .Call(Velk:::Velk_unserialize, exact)), exact) &&
      (is.function(x) || identical(.Call(Velk:::Velk_unserialize, exact), x))
    if (!ok) bad <- c(bad, nm)
  }
  # Cut short anywhere, a plain serialization fails as R fails on it.
  whole <- serialize(list(1, 2L, NULL), NULL, xdr = FALSE)
  cut <- vapply(seq_len(length(whole) - 1), function(k)
    tryCatch({ .Call(Velk:::Velk_unserialize, whole[seq_len(k)]); "read" }, error = conditionMessage), "")
  list(bad = bad, version = as.integer(.Call(Velk:::Velk_serialize, 1)[3]), cut = unique(cut))
}

test_that("plain objects are written and read byte for byte as R does, in both versions", {
  for (v in c("3", "2")) {
    got <- fn_value(run_scenario(plain_codec, timeout = 60, env = c(R_DEFAULT_SERIALIZE_VERSION = v)))
    expect_identical(got$version, as.integer(v))
    expect_identical(got$bad, character(), info = v)
    expect_identical(got$cut, "read error: buffer overflow", info = v)
  }
})

test_that("broken input fails with the exact texts", {
  good <- .Call(Velk:::Velk_serialize_norealloc, list(1:10, "abc"))
  expect_error(.Call(Velk:::Velk_unserialize, good[1:20]), "^read error: buffer overflow$")
  expect_error(.Call(Velk:::Velk_unserialize, raw(0)), "^read error: buffer overflow$")
  expect_error(.Call(Velk:::Velk_unserialize, "abc"), "^can't unserialize object$")
  # Bytes after the end of the object are never read.
  expect_identical(.Call(Velk:::Velk_unserialize, c(good, as.raw(1:5))), list(1:10, "abc"))
})

test_that("an error inside the serializer passes through, frees the growing buffer, and the session goes on", {
  skip_if(!file.exists("/proc/self/statm"), "reads the resident size from /proc")
  v <- fn_value(run_scenario(function() {
    # Nested deeper than the C stack allows: R_Serialize raises midway, after
    # the growing buffer took the 200 bytes of every level above.
    deep <- list(); for (i in 1:2e5) deep <- list(raw(200), deep)
    resident_mb <- function() as.numeric(strsplit(readLines("/proc/self/statm"), " ")[[1]][2]) * 4096 / 2^20
    modes <- list(grow = Velk:::Velk_serialize, exact = Velk:::Velk_serialize_norealloc,
                  size = Velk:::Velk_serialize_onlysize)
    msgs <- lapply(modes, function(f) tryCatch({ .Call(f, deep); "no error" }, error = conditionMessage))
    # Each failed growing pass would leave its buffer (about 8 MB) behind.
    start <- resident_mb()
    for (i in 1:20) try(.Call(Velk:::Velk_serialize, deep), silent = TRUE)
    list(msgs = msgs, grown = resident_mb() - start,
         after = identical(.Call(Velk:::Velk_unserialize, .Call(Velk:::Velk_serialize, list(1, "a"))), list(1, "a")))
  }, timeout = 60))
  expect_length(v$msgs, 3)
  for (m in names(v$msgs)) expect_match(v$msgs[[m]], "^C stack usage +[0-9]+ is too close to the limit$", info = m)
  expect_true(v$after)
  skip_memory_figures_under_sanitizer()
  expect_lt(v$grown, 40)  # 100 MB and more when the buffers are not freed
})

test_that("the version rule reads R_DEFAULT_SERIALIZE_VERSION once", {
  versions <- function() {
    v <- function() .Call(Velk:::Velk_serialize, 1L)[3]
    first <- v()
    Sys.setenv(R_DEFAULT_SERIALIZE_VERSION = if (first == as.raw(2)) "3" else "2")
    list(first = as.integer(first), later = as.integer(v()))
  }
  cases <- list(list(env = "2", want = 2L), list(env = "3", want = 3L), list(env = "4", want = 3L),
                list(env = "", want = 3L), list(env = "word", want = 3L), list(env = NA, want = 3L))
  for (case in cases) {
    env <- if (is.na(case$env)) character() else c(R_DEFAULT_SERIALIZE_VERSION = case$env)
    # An unset variable: the helper sets "" by default, which counts as unset too.
    got <- fn_value(run_scenario(versions, timeout = 30, env = env))
    expect_identical(got$first, case$want, info = case$env)
    expect_identical(got$later, case$want, info = case$env)
  }
})

test_that("version 2 output is what base R writes with version 2", {
  same <- fn_value(run_scenario(function() {
    identical(.Call(Velk:::Velk_serialize_norealloc, list(1, "a")), serialize(list(1, "a"), NULL, xdr = FALSE, version = 2))
  }, env = c(R_DEFAULT_SERIALIZE_VERSION = "2")))
  expect_true(same)
})

test_that("the routines hold up under gctorture", {
  v <- fn_value(run_scenario(function() {
    x <- list(a = 1:3, b = "s", c = list(quote(z), 2.5), d = data.frame(u = 1:2))
    gctorture(TRUE)
    e <- .Call(Velk:::Velk_serialize_norealloc, x)
    g <- .Call(Velk:::Velk_serialize, x)
    s <- .Call(Velk:::Velk_serialize_onlysize, x)
    back <- .Call(Velk:::Velk_unserialize, e)
    q <- .Call(Velk:::Velk_enquote, x)
    sp <- .Call(Velk:::Velk_splitList, x, 3L)
    gctorture(FALSE)
    list(same = identical(e, g), size = s == length(e), back = identical(back, x),
         q = identical(q$c[[2]], x$c) && identical(q$c[[1]], quote(quote)), sp = identical(sp[[1]], list(a = 1:3, d = data.frame(u = 1:2))))
  }, timeout = 120))
  expect_length(v, 5)
  expect_true(all(unlist(v)))
})
