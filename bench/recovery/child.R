## The child of bench/recovery/run.sh: a small call on a fresh plan, a long
## call that is interrupted or loses a worker, then the next small calls.
## args: outdir runner mode(interrupt|kill) checkpoint(0/1)
args <- commandArgs(TRUE); out <- args[[1]]; runner <- args[[2]]; mode <- args[[3]]; cpk <- args[[4]] == "1"
suppressMessages(library(oskelHost))
m <- budmoth_model()
set.seed(1); d <- subset(simulate(m, times = 1:30), replicate == 1)
prior <- function(p) dnorm(log(p[["growth_mean"]]), log(18), 1, log = TRUE)
small <- list(
  pfilter = function() pfilter(m, data = d, Np = 100, nsim = 2),
  if2 = function() if2(m, data = d, Np = 50, iterations = 1, sd = c(growth_mean = 0.05), starts = data.frame(growth_mean = c(12, 20))),
  pmmh = function() pmmh(m, data = d, Np = 50, proposal = c(growth_mean = 0.1), prior = prior, n_iter = 10, adapt = NULL, nsim = 2))
long <- list(
  pfilter = function(...) pfilter(m, data = d, Np = 40000, nsim = 60, ...),
  if2 = function(...) if2(m, data = d, Np = 2000, iterations = 200, sd = c(growth_mean = 0.05), starts = data.frame(growth_mean = c(12, 20)), ...),
  pmmh = function(...) pmmh(m, data = d, Np = 1000, proposal = c(growth_mean = 0.1), prior = prior, n_iter = 1500, adapt = NULL, nsim = 2, ...))
future::plan(future::multisession, workers = 2)
t_fresh <- system.time(suppressWarnings(small[[runner]]()))[["elapsed"]]
pids <- unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid()))))
writeLines(as.character(pids), file.path(out, "workers"))
writeLines(as.character(Sys.getpid()), file.path(out, "pid"))
file.create(file.path(out, "started"))
t0 <- Sys.time()
msg <- character(0)
r <- tryCatch(withCallingHandlers(suppressWarnings(
  if (cpk) long[[runner]](checkpoint = file.path(out, "cp")) else long[[runner]]()),
  message = function(c) msg <<- c(msg, conditionMessage(c))),
  interrupt = function(c) "interrupted", error = function(e) paste("error:", conditionMessage(e)))
t_back <- as.numeric(Sys.time() - t0, units = "secs")
t1 <- Sys.time()
nxt <- tryCatch({ suppressWarnings(small[[runner]]()); "ok" }, error = function(e) paste("error:", conditionMessage(e)))
t_next <- as.numeric(Sys.time() - t1, units = "secs")
t1 <- Sys.time()
nxt2 <- tryCatch({ suppressWarnings(small[[runner]]()); "ok" }, error = function(e) paste("error:", conditionMessage(e)))
t_next2 <- as.numeric(Sys.time() - t1, units = "secs")
saveRDS(list(runner = runner, mode = mode, fresh = t_fresh, status = if (is.character(r) && length(r) == 1) r else "finished",
             messages = msg, back_after = t_back, next_call = nxt, next_time = t_next, next2 = nxt2, next2_time = t_next2),
        file.path(out, "result.rds"))
