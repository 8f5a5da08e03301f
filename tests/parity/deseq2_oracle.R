# Runs R's DESeq2 on a case written as plain CSV and writes its estimates as plain CSV.
#
# Usage: Rscript deseq2_oracle.R <case dir>
# Reads:  counts.csv (genes x samples, header row), coldata.csv (one column per sample
#         variable, levels in order of appearance), size_factors.csv (optional, one column),
#         options.csv (key,value rows: full, reduced (formulas), sf_type, fit_type,
#         min_replicates_for_replace).
# Writes: out_full.csv and out_reduced.csv (the model matrices), out_mcols.csv,
#         out_beta.csv and out_se.csv (log2 coefficients and standard errors), out_size_factors.csv, out_cooks.csv, out_replace_counts.csv (when
#         present), out_mu.csv and out_hat.csv (the final fit's expected counts and hat diagonals),
#         out_robust_disp.csv (the dispersion DESeq2 uses for Cook's distances, from its own
#         internal function), out_trend.csv (key,value), out_time.csv (seconds spent in DESeq()).
suppressPackageStartupMessages(library(DESeq2))

# write.table keeps 15 significant digits; every number goes out with 17 (round trip).
full_precision <- function(x) {
  if (is.logical(x)) return(x)
  out <- sprintf("%.17g", x)
  out[is.na(x)] <- "NA"
  out
}
write_numbers <- function(x, file, header = FALSE) {
  x <- as.data.frame(x, check.names = FALSE)
  x[] <- lapply(x, full_precision)
  write.table(x, file, row.names = FALSE, col.names = header, sep = ",", quote = FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
path <- function(name) file.path(dir, name)

counts <- as.matrix(read.csv(path("counts.csv"), check.names = FALSE))
storage.mode(counts) <- "integer"
coldata <- read.csv(path("coldata.csv"), colClasses = "character")
coldata[] <- lapply(coldata, function(col) factor(col, levels = unique(col)))
opts <- read.csv(path("options.csv"), header = FALSE, stringsAsFactors = FALSE)
opt <- setNames(opts[[2]], opts[[1]])

rownames(counts) <- paste0("g", seq_len(nrow(counts)))
colnames(counts) <- paste0("s", seq_len(ncol(counts)))
rownames(coldata) <- colnames(counts)
full <- as.formula(opt[["full"]])
reduced <- as.formula(opt[["reduced"]])
dds <- DESeqDataSetFromMatrix(counts, coldata, design = full)
if (file.exists(path("size_factors.csv"))) {
  sizeFactors(dds) <- read.csv(path("size_factors.csv"), header = FALSE)[[1]]
}
elapsed <- system.time(
  dds <- DESeq(dds, test = "LRT", reduced = reduced,
               sfType = opt[["sf_type"]], fitType = opt[["fit_type"]],
               minReplicatesForReplace = as.numeric(opt[["min_replicates_for_replace"]]),
               quiet = TRUE)
)[["elapsed"]]
write_numbers(model.matrix(full, coldata), path("out_full.csv"))
write_numbers(model.matrix(reduced, coldata), path("out_reduced.csv"))

mc <- as.data.frame(mcols(dds))
keep <- vapply(mc, function(col) is.numeric(col) || is.logical(col), logical(1))
mc <- mc[, keep, drop = FALSE]
write_numbers(mc, path("out_mcols.csv"), header = TRUE)
write_numbers(sizeFactors(dds), path("out_size_factors.csv"))
write_numbers(coef(dds), path("out_beta.csv"))
write_numbers(coef(dds, SE = TRUE), path("out_se.csv"))
write_numbers(assays(dds)[["cooks"]], path("out_cooks.csv"))
write_numbers(assays(dds)[["mu"]], path("out_mu.csv"))
write_numbers(assays(dds)[["H"]], path("out_hat.csv"))
write_numbers(DESeq2:::robustMethodOfMomentsDisp(dds, model.matrix(full, coldata)), path("out_robust_disp.csv"))
if ("replaceCounts" %in% assayNames(dds)) {
  write_numbers(assays(dds)[["replaceCounts"]], path("out_replace_counts.csv"))
}
fun <- dispersionFunction(dds)
coefs <- if (is.null(attr(fun, "coefficients"))) numeric(0) else attr(fun, "coefficients")
trend <- data.frame(
  key = c(paste0("coef", seq_along(coefs)), "fitType", "dispPriorVar", "varLogDispEsts"),
  value = c(full_precision(coefs), attr(fun, "fitType"),
            full_precision(attr(fun, "dispPriorVar")), full_precision(attr(fun, "varLogDispEsts"))))
write.table(trend, path("out_trend.csv"), row.names = FALSE, col.names = FALSE, sep = ",", quote = FALSE)
write.table(elapsed, path("out_time.csv"), row.names = FALSE, col.names = FALSE)
