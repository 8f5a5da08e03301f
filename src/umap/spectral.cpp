#include "umap/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/rng.hpp"
#include "kernels/symeig.hpp"

namespace mirel::umap {
namespace {

// D^-½ W D^-½ in compressed rows, one entry per directed edge, in edge-list order within a row.
struct Adjacency {
    std::vector<std::size_t> start;  // n + 1
    std::vector<std::uint32_t> col;
    std::vector<double> value;
    std::vector<double> deg;
};

Adjacency normalised_adjacency(const UmapGraph& g) {
    const std::size_t n = g.n;
    Adjacency a;
    a.start.assign(n + 1, 0);
    for (const Edge& e : g.edges) {
        MIREL_ASSERT(e.row < n && e.col < n);
        ++a.start[e.row + 1];
    }
    for (std::size_t i = 0; i < n; ++i) a.start[i + 1] += a.start[i];
    a.col.resize(g.edges.size());
    std::vector<double> w(g.edges.size());
    std::vector<std::size_t> fill(a.start.begin(), a.start.end() - 1);
    for (const Edge& e : g.edges) {
        const std::size_t p = fill[e.row]++;
        a.col[p] = e.col;
        w[p] = e.weight;
    }
    a.deg.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = a.start[i]; p < a.start[i + 1]; ++p) a.deg[i] += w[p];
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = a.deg[i] > 0.0 ? 1.0 / std::sqrt(a.deg[i]) : 0.0;
    a.value.resize(w.size());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = a.start[i]; p < a.start[i + 1]; ++p) a.value[p] = w[p] * s[i] * s[a.col[p]];
    return a;
}

double dot(const double* x, const double* y, std::size_t n) {
    double s = 0.0;
    for (std::size_t r = 0; r < n; ++r) s += x[r] * y[r];
    return s;
}

// Gram–Schmidt of the m columns of x (n × m, column by column) against u and each other.
void orthonormalise(std::vector<double>& x, const std::vector<double>& u, std::size_t n, std::size_t m) {
    for (std::size_t q = 0; q < m; ++q) {
        double* col = x.data() + q * n;
        const double cu = dot(u.data(), col, n);
        for (std::size_t r = 0; r < n; ++r) col[r] -= u[r] * cu;
        for (std::size_t j = 0; j < q; ++j) {
            const double* pj = x.data() + j * n;
            const double c = dot(pj, col, n);
            for (std::size_t r = 0; r < n; ++r) col[r] -= pj[r] * c;
        }
        const double norm = std::sqrt(dot(col, col, n));
        if (norm > 1e-300)
            for (std::size_t r = 0; r < n; ++r) col[r] /= norm;
    }
}

// The rows of x (n × m, stored column by column) as one contiguous record each, so that the
// product below fetches a neighbour's m coordinates from one or two cache lines instead of m
// scattered ones.
void to_rows(const std::vector<double>& x, std::vector<double>& rows, std::size_t n, std::size_t m) {
    par::for_range(n, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            for (std::size_t q = 0; q < m; ++q) rows[r * m + q] = x[q * n + r];
    });
}

// Entries ahead whose neighbour's row is fetched into cache while the current ones are summed:
// the rows are read in no order a prefetcher could follow, and from some hundred thousand
// nodes on they outgrow the core's caches.
constexpr std::size_t kAhead = 16;

// y = ½(x + A·x) for every column, in one pass over A: each output entry is still one row's
// own sum over its entries in stored order, so neither the fused pass nor the split of rows
// over workers changes a bit. M is the block width when known at compile time, 0 otherwise.
template <std::size_t M>
void half_step_rows(const Adjacency& a, const std::vector<double>& xr, std::vector<double>& y, std::size_t n,
                    std::size_t m_runtime) {
    const std::size_t m = M ? M : m_runtime;
    par::for_range(n, 2048, [&](std::size_t begin, std::size_t end) {
        std::vector<double> dyn(M ? 0 : m);
        double fixed[M ? M : 1];
        double* s = M ? fixed : dyn.data();
        const std::size_t stop = a.start[end];
        for (std::size_t r = begin; r < end; ++r) {
            for (std::size_t q = 0; q < m; ++q) s[q] = 0.0;
            for (std::size_t p = a.start[r]; p < a.start[r + 1]; ++p) {
                if (p + kAhead < stop) __builtin_prefetch(xr.data() + std::size_t{a.col[p + kAhead]} * m);
                const double v = a.value[p];
                const double* xc = xr.data() + std::size_t{a.col[p]} * m;
                for (std::size_t q = 0; q < m; ++q) s[q] += v * xc[q];
            }
            for (std::size_t q = 0; q < m; ++q) y[q * n + r] = 0.5 * (xr[r * m + q] + s[q]);
        }
    });
}

void half_step(const Adjacency& a, const std::vector<double>& x, std::vector<double>& xr, std::vector<double>& y,
               std::size_t n, std::size_t m) {
    to_rows(x, xr, n, m);
    switch (m) {
        case 3: half_step_rows<3>(a, xr, y, n, m); break;
        case 4: half_step_rows<4>(a, xr, y, n, m); break;
        case 5: half_step_rows<5>(a, xr, y, n, m); break;
        default: half_step_rows<0>(a, xr, y, n, m); break;
    }
}

std::vector<double> zeroed(std::size_t n, std::size_t m) {
    const auto size = checked_product({n, m});
    if (!size || !fits_in_memory(*size, sizeof(double))) throw std::bad_alloc();
    return std::vector<double>(*size);
}

}  // namespace

std::vector<float> spectral_layout(const UmapGraph& graph, std::uint32_t n_components, std::uint32_t spectral_n_iter,
                                   std::uint64_t seed) {
    const std::size_t n = graph.n, nc = n_components;
    const std::size_t m = nc + 2;
    const auto out_size = checked_product({n, nc});
    if (!out_size || !fits_in_memory(*out_size, sizeof(float))) throw std::bad_alloc();
    Rng rng(seed);

    std::vector<float> layout(*out_size);
    if (n <= m || graph.edges.empty()) {
        for (float& v : layout) v = static_cast<float>(rng.normal());
        return layout;
    }

    const Adjacency a = normalised_adjacency(graph);
    std::vector<double> u(n);
    for (std::size_t i = 0; i < n; ++i) u[i] = std::sqrt(a.deg[i]);
    const double unorm = std::max(std::sqrt(dot(u.data(), u.data(), n)), 1e-300);
    for (double& v : u) v /= unorm;

    std::vector<double> x = zeroed(n, m), y = zeroed(n, m), xr = zeroed(n, m);
    for (double& v : x) v = rng.normal();
    orthonormalise(x, u, n, m);
    for (std::uint32_t it = 0; it < std::max<std::uint32_t>(1, spectral_n_iter); ++it) {
        half_step(a, x, xr, y, n, m);
        x.swap(y);
        orthonormalise(x, u, n, m);
    }

    // Rayleigh–Ritz on the block: the m × m projection of M, symmetrised against rounding.
    half_step(a, x, xr, y, n, m);
    std::vector<double> h(m * m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) h[i * m + j] = dot(x.data() + i * n, y.data() + j * n, n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) {
            const double s = (h[i * m + j] + h[j * m + i]) * 0.5;
            h[i * m + j] = h[j * m + i] = s;
        }
    const auto eig = kernels::top_eigenpairs(h, m, m);

    for (std::size_t c = 0; c < nc; ++c) {
        if (!eig) {
            for (std::size_t r = 0; r < n; ++r) layout[r * nc + c] = static_cast<float>(x[c * n + r]);
            continue;
        }
        // Eigenvalues ascend: component c is the (c + 1)-th largest Ritz pair.
        const double* v = eig->vectors.data() + (m - 1 - c) * m;
        for (std::size_t r = 0; r < n; ++r) {
            double s = 0.0;
            for (std::size_t t = 0; t < m; ++t) s += x[t * n + r] * v[t];
            layout[r * nc + c] = static_cast<float>(s);
        }
    }
    return layout;
}

}  // namespace mirel::umap
