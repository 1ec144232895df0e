## Reads callgrind's output files: the self cost of every function (and of
## every source line of it) and the inclusive cost of every call edge, each
## tagged with its object file.

parse_callgrind <- function(file) {
  lines <- readLines(file)
  names_of <- list(ob = character(), fl = character(), fn = character())
  ## "(id) name" defines a compressed name, "(id)" refers back to it.
  resolve <- function(space, value) {
    m <- regmatches(value, regexec("^\\(([0-9]+)\\)(?: (.*))?$", value,
                                   perl = TRUE))[[1]]
    if (!length(m)) return(value)
    if (nzchar(m[3])) names_of[[space]][m[2]] <<- m[3]
    names_of[[space]][[m[2]]]
  }
  n <- length(lines)
  self_ob <- self_fn <- self_fl <- character(n)
  self_ir <- self_line <- numeric(n); ns <- 0L
  call_from_ob <- call_from_fn <- call_to_ob <- call_to_fn <- character(n)
  call_ir <- numeric(n); nc <- 0L
  ob <- fn <- fl <- cob <- cfn <- NA_character_
  in_call <- FALSE
  pos <- 0
  for (line in lines) {
    if (!nzchar(line) || startsWith(line, "#")) next
    first <- substr(line, 1L, 1L)
    if (grepl("^[0-9+*-]", first)) {
      tok <- strsplit(line, " ", fixed = TRUE)[[1]]
      ir <- if (length(tok) >= 2L) as.numeric(tok[2L]) else 0
      ## Positions are absolute, relative (+n, -n) or the same (*).
      p <- tok[1L]
      pos <- if (p == "*") pos
             else if (first %in% c("+", "-")) pos + as.numeric(p)
             else as.numeric(p)
      if (in_call) {
        nc <- nc + 1L
        call_from_ob[nc] <- ob; call_from_fn[nc] <- fn
        call_to_ob[nc] <- if (is.na(cob)) ob else cob
        call_to_fn[nc] <- cfn; call_ir[nc] <- ir
        in_call <- FALSE; cob <- NA_character_
      } else {
        ns <- ns + 1L
        self_ob[ns] <- ob; self_fn[ns] <- fn; self_ir[ns] <- ir
        self_fl[ns] <- fl; self_line[ns] <- pos
      }
      next
    }
    eq <- regexpr("=", line, fixed = TRUE)
    if (eq < 0) next
    key <- substr(line, 1L, eq - 1L); value <- substr(line, eq + 1L, nchar(line))
    switch(key,
           ob = { ob <- resolve("ob", value) },
           fn = { fn <- resolve("fn", value) },
           cob = { cob <- resolve("ob", value) },
           cfn = { cfn <- resolve("fn", value) },
           fl = , fi = , fe = { fl <- resolve("fl", value) },
           cfi = , cfl = { resolve("fl", value) },
           calls = { in_call <- TRUE },
           NULL)
  }
  keep <- seq_len(ns)
  self <- data.frame(ob = self_ob[keep], fn = self_fn[keep],
                     file = basename(self_fl[keep]), line = self_line[keep],
                     ir = self_ir[keep])
  calls <- data.frame(from_ob = call_from_ob[seq_len(nc)],
                      from_fn = call_from_fn[seq_len(nc)],
                      to_ob = call_to_ob[seq_len(nc)],
                      to_fn = call_to_fn[seq_len(nc)], ir = call_ir[seq_len(nc)])
  list(self = aggregate(ir ~ ob + fn, self, sum),
       lines = aggregate(ir ~ ob + file + line, self, sum),
       calls = if (nc) aggregate(ir ~ from_ob + from_fn + to_ob + to_fn, calls, sum)
               else calls)
}

## The floor of a callback: R's generators, densities and distribution
## functions, the ones a model must call.  R's tests of values (R_finite,
## R_IsNA) are not in it: the library may test a value as it likes.
floor_functions <- c("Rf_rnorm", "Rf_rlnorm", "Rf_rgamma", "Rf_rbinom",
                     "Rf_rpois", "Rf_rnbinom", "Rf_dnorm4", "Rf_dlnorm",
                     "Rf_dgamma", "Rf_dnbinom", "Rf_pnorm5")

## Instructions per call of one callback from the part that holds its n
## calls: inclusive, split by object (self costs), with R's functions as
## the library calls them (inclusive: the mathematics library they use
## counted with them), the floor among them, and the library's own direct
## calls to the mathematics library.
callgrind_breakdown <- function(part, n) {
  obj <- function(pattern, ob) grepl(pattern, basename(ob), fixed = TRUE)
  lib <- "oskelExamples.so"; host <- "oskelBench.so"   # the timing loops
  libR <- "libR.so"; libm <- "libm.so"
  s <- part$self; k <- part$calls
  from_lib <- obj(lib, k$from_ob) & !obj(lib, k$to_ob)
  from_host <- obj(host, k$from_ob) & obj(lib, k$to_ob)
  r_calls <- k[from_lib & obj(libR, k$to_ob), ]
  m_calls <- k[from_lib & obj(libm, k$to_ob), ]
  by_callee <- function(d) {
    if (!nrow(d)) return(numeric())
    a <- tapply(d$ir, sub("@.*$", "", d$to_fn), sum) / n
    sort(a, decreasing = TRUE)
  }
  out <- c(
    total = sum(k$ir[from_host]),
    lib_self = sum(s$ir[obj(lib, s$ob)]),
    libR_self = sum(s$ir[obj(libR, s$ob)]),
    libm_self = sum(s$ir[obj(libm, s$ob)]),
    host_self = sum(s$ir[obj(host, s$ob)]),
    other_self = sum(s$ir[!(obj(lib, s$ob) | obj(libR, s$ob) | obj(libm, s$ob) |
                            obj(host, s$ob))]),
    r_inclusive = sum(r_calls$ir),
    floor = sum(r_calls$ir[sub("@.*$", "", r_calls$to_fn) %in% floor_functions]),
    libm_direct = sum(m_calls$ir),
    other_direct = sum(k$ir[from_lib & !obj(libR, k$to_ob) & !obj(libm, k$to_ob)])
  ) / n
  own <- part$lines[obj(lib, part$lines$ob), ]
  own <- own[order(-own$ir), c("file", "line", "ir")]
  own$ir <- own$ir / n
  list(ir = out, r_callees = by_callee(r_calls), m_callees = by_callee(m_calls),
       own_lines = own)
}

## Instructions of a particle filter run (the part collected inside the
## filter's loop), per particle-step: the whole, the callbacks it calls
## (inclusive) and the rest, the filter's own work with what it calls
## outside the library.
filter_breakdown <- function(part, psteps) {
  obj <- function(pattern, ob) grepl(pattern, basename(ob), fixed = TRUE)
  k <- part$calls
  into_lib <- obj("oskelHost.so", k$from_ob) & obj("oskelExamples.so", k$to_ob)
  total <- sum(part$self$ir)
  by_cb <- tapply(k$ir[into_lib], k$to_fn[into_lib], sum)
  c(total = total, callbacks = sum(by_cb), by_cb) / psteps
}
