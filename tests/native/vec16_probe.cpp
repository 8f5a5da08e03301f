// Runs the layout's sixteen-lane power on float32 values read from a file:
//   vec16_probe IN OUT   IN holds pairs (x, b), OUT receives x^b for each pair.
// Exits with status 3 when the target has no AVX-512, where the layout does not use it.
#include <cstdio>
#include <vector>

#include "umap/vec16.hpp"

int main(int argc, char** argv) {
#if defined(__AVX512F__)
    if (argc != 3) return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) return 2;
    std::vector<float> pairs;
    float buf[2];
    while (std::fread(buf, sizeof(float), 2, in) == 2) pairs.insert(pairs.end(), buf, buf + 2);
    std::fclose(in);
    const std::size_t count = pairs.size() / 2;
    std::vector<float> out(count + 16);
    for (std::size_t i = 0; i < count; i += 16) {
        alignas(64) float x[16], b[16];
        for (std::size_t l = 0; l < 16; ++l) {
            const std::size_t k = i + l < count ? i + l : count - 1;
            x[l] = pairs[2 * k];
            b[l] = pairs[2 * k + 1];
        }
        _mm512_storeu_ps(out.data() + i, mirel::umap::vec16::pow_positive(_mm512_load_ps(x), _mm512_load_ps(b)));
    }
    std::FILE* o = std::fopen(argv[2], "wb");
    if (o == nullptr) return 2;
    std::fwrite(out.data(), sizeof(float), count, o);
    std::fclose(o);
    return 0;
#else
    (void)argc;
    (void)argv;
    return 3;
#endif
}
