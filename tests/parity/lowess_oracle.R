# Reference fits from R's own lowess, for the parity tests of mirel.lowess.
# Usage: Rscript lowess_oracle.R cases.bin fits.bin
# Both files are little-endian float64 streams, so no value is rounded through text.
#   cases.bin: the number of cases, then per case n, f, iter, delta (NaN: R's default delta,
#              1% of the range of x), the n values of x (ascending) and the n values of y.
#   fits.bin:  per case, in order, the n fitted values.
args <- commandArgs(trailingOnly = TRUE)
input <- file(args[1], "rb")
output <- file(args[2], "wb")
read <- function(k) readBin(input, "double", n = k, size = 8, endian = "little")
n_cases <- read(1)
for (case in seq_len(n_cases)) {
  head <- read(4)
  n <- head[1]
  x <- read(n)
  y <- read(n)
  fit <- if (is.nan(head[4])) {
    lowess(x, y, f = head[2], iter = head[3])
  } else {
    lowess(x, y, f = head[2], iter = head[3], delta = head[4])
  }
  writeBin(as.double(fit$y), output, size = 8, endian = "little")
}
close(input)
close(output)
